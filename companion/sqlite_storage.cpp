// The companion's storage in one SQLite database, in WAL mode, with its
// schema version in PRAGMA user_version.

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string_view>

#include "companion/storage.h"
#include "companion/storage_rows.h"
#include "models/companion_json.h"
#include "platform/files.h"

namespace lumenor::companion {
namespace {

namespace fs = std::filesystem;

// Keeps the companion's data in one SQLite connection and hands it out through the Storage
// interface. Opening goes through open_database, which sets the connection up and then migrates
// the schema step by step, the first step also importing the older file layout. After that the
// public methods take the one mutex, either directly for a read or through in_transaction for a
// change, and run short-lived Statement objects that gather errors until failed() is asked. The
// private helpers and read_state take no lock, so they may run inside a transaction but must be
// called with the mutex held. Journals, links, articles and harvest state hang together through
// purge_removed, which clears what no present or recently removed journal holds.
constexpr const char* kDatabaseName = "companion.db";

// Lets a unique_ptr own a prepared statement, so it is finalized on early returns too.
// sqlite3_close refuses to close a connection that still has unfinalized statements.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// One prepared statement; binds by position from 1 and steps through rows.
class Statement {
 public:
  // A statement that does not compile leaves statement_ null while ok_ stays true, which is why
  // the other members test both. The error surfaces later through failed().
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) == SQLITE_OK) {
      statement_.reset(raw);
    }
  }
  // Each bind takes the next position and does nothing once one has failed, so calls can be
  // chained and checked once at the end. SQL that repeats ?1 needs one bind for it, as the
  // repeated number is one parameter. SQLITE_TRANSIENT makes SQLite copy the text, so a temporary
  // such as to_json(journal) may be passed.
  Statement& bind(const std::string& text) {
    ok_ = ok_ && statement_ &&
          sqlite3_bind_text64(statement_.get(), ++index_, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
              SQLITE_OK;
    return *this;
  }
  Statement& bind(std::int64_t number) {
    ok_ = ok_ && statement_ && sqlite3_bind_int64(statement_.get(), ++index_, number) == SQLITE_OK;
    return *this;
  }
  Statement& bind_null() {
    ok_ = ok_ && statement_ && sqlite3_bind_null(statement_.get(), ++index_) == SQLITE_OK;
    return *this;
  }
  // True while a row is there; failures end the loop and show in failed().
  bool next_row() {
    if (!ok_ || !statement_) return false;
    int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) return true;
    // SQLITE_DONE is the normal end; another code marks the statement as failed. There is no reset
    // here, so a statement serves one execution, and loops that write several rows build a new one
    // per row.
    ok_ = code == SQLITE_DONE;
    return false;
  }
  bool run() {
    while (next_row()) {
    }
    return ok_ && statement_ != nullptr;
  }
  // NULL reads as an empty string; use is_null where the difference matters. The length comes from
  // sqlite3_column_bytes, asked after the text so that it counts the UTF-8 form, and embedded zero
  // bytes survive.
  std::string text(int column) const {
    auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
    return bytes == nullptr ? std::string() : std::string(bytes, sqlite3_column_bytes(statement_.get(), column));
  }
  std::int64_t number(int column) const { return sqlite3_column_int64(statement_.get(), column); }
  bool is_null(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL; }
  // The message is the connection's latest error, not one stored with this statement, so ask
  // before running something else on the same connection.
  std::optional<Failure> failed() const {
    if (ok_ && statement_) return std::nullopt;
    return Failure::of(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_;
  int index_ = 0;
  bool ok_ = true;
};

// Upper-case digits are refused, so one key has exactly one file name in the older layout and two
// files cannot decode to the same key.
std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// The key a sync file of the older layout was stored under: its name is the
// key's bytes in lower-case hex followed by ".json".
std::optional<std::string> sync_key_of(const fs::path& file) {
  std::string name = file.filename().string();
  // Six characters is the shortest name with anything before ".json". Other names, such as
  // temporary files, give nullopt and are passed over by the import.
  if (name.size() < 6 || !name.ends_with(".json")) return std::nullopt;
  std::string_view digits(name.data(), name.size() - 5);
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    auto high = hex_digit(digits[i]);
    auto low = hex_digit(digits[i + 1]);
    if (!high || !low) return std::nullopt;
    // Two digits make one byte: "6b31.json" gives 6*16+11 = 107, 'k', then 3*16+1 = 49, '1', so
    // the key is "k1".
    key += static_cast<char>(*high * 16 + *low);
  }
  return key;
}

// Owns the connection and closes it on destruction. The mutex is not recursive: a public method
// that locks must not be called from another one or from inside in_transaction, or the thread
// would wait for itself.
class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(sqlite3* db) : db_(db) {}
  ~SqliteStorage() override { sqlite3_close(db_); }

  // Brings the schema to kSchemaVersion, each step in its own transaction.
  Outcome<Unit> migrate(const fs::path& data_dir) {
    Statement read_version(db_, "PRAGMA user_version");
    // A new database reports version 0, so it runs through all the steps. The -1 is not used
    // further, because a failed read returns on the next line.
    int version = read_version.next_row() ? static_cast<int>(read_version.number(0)) : -1;
    if (auto failure = read_version.failed()) return std::move(*failure).context("cannot read the schema version");
    if (version > kSchemaVersion) {
      return Failure::of("the database was made by a newer companion (schema " + std::to_string(version) + ")");
    }
    // steps[n] takes schema n to n + 1, so the table needs an entry for each version below
    // kSchemaVersion. Append new steps and leave the earlier ones as they are: databases that
    // already passed them will not run them again.
    const std::function<Outcome<Unit>()> steps[] = {
        [&] { return create_first_schema(data_dir); },
        [&] { return link_articles_to_journals(); },
        [&] { return add_users(); },
    };
    for (int next = version; next < kSchemaVersion; ++next) {
      auto migrated = in_transaction([&]() -> Outcome<Unit> {
        if (auto done = steps[next](); !done) return done;
        return execute("PRAGMA user_version = " + std::to_string(next + 1));
      });
      if (!migrated) return std::move(migrated).failure().context("cannot bring the database to schema " +
                                                                  std::to_string(next + 1));
    }
    return Unit{};
  }

  // Stores the same document under all the keys or, on failure, under none. It neither checks nor
  // records owners; put_owned_sync_document does that.
  Outcome<Unit> put_sync_document(const std::vector<std::string>& keys, const std::string& document) override {
    return in_transaction([&]() -> Outcome<Unit> {
      for (const auto& key : keys) {
        Statement put(db_, "INSERT OR REPLACE INTO sync_documents(key, document) VALUES (?, ?)");
        if (!put.bind(key).bind(document).run()) return *put.failed();
      }
      return Unit{};
    });
  }

  // A key with nothing stored gives an empty optional, while a failure means the database could
  // not answer.
  Outcome<std::optional<std::string>> sync_document(const std::string& key) override {
    std::lock_guard lock(mutex_);
    Statement get(db_, "SELECT document FROM sync_documents WHERE key = ?");
    get.bind(key);
    std::optional<std::string> document;
    if (get.next_row()) document = get.text(0);
    if (auto failure = get.failed()) return *failure;
    return document;
  }

  // Returns the first key that belongs to somebody else, or an empty optional when the document
  // was stored. With user "ann" and keys k1 (free) and k2 (owned by "bob"), the result is "k2" and
  // k1 is not written either.
  Outcome<std::optional<std::string>> put_owned_sync_document(const std::string& user,
                                                              const std::vector<std::string>& keys,
                                                              const std::string& document) override {
    std::optional<std::string> refused;
    auto stored = in_transaction([&]() -> Outcome<Unit> {
      // All keys are checked before any is written, since returning Unit commits whatever was done
      // so far. The check and the writes share one transaction, so no other writer can claim a key
      // in between.
      for (const auto& key : keys) {
        auto owner = read_owner(key);
        if (!owner) return owner.failure();
        if (*owner && **owner != user) {
          refused = key;
          return Unit{};
        }
      }
      for (const auto& key : keys) {
        // A free key becomes the user's and an existing claim is left alone. The WHERE skips the
        // key that equals the user's own name, which read_owner already resolves through the users
        // table.
        Statement claim(db_, "INSERT OR IGNORE INTO sync_owners(key, user) SELECT ?1, ?2 WHERE ?1 <> ?2");
        if (!claim.bind(key).bind(user).run()) return *claim.failed();
        Statement put(db_, "INSERT OR REPLACE INTO sync_documents(key, document) VALUES (?, ?)");
        if (!put.bind(key).bind(document).run()) return *put.failed();
      }
      return Unit{};
    });
    if (!stored) return stored.failure();
    return refused;
  }

  Outcome<std::optional<std::string>> sync_key_owner(const std::string& key) override {
    std::lock_guard lock(mutex_);
    return read_owner(key);
  }

  // Names and sync keys share one namespace: a name is taken when a user has it or when someone
  // owns a sync key spelled the same. A token hash already in use breaks the UNIQUE column instead
  // and comes back as a failure, not as NameTaken.
  Outcome<UserAdded> add_user(const CompanionUser& user) override {
    UserAdded added = UserAdded::Added;
    auto stored = in_transaction([&]() -> Outcome<Unit> {
      auto owner = read_owner(user.name);
      if (!owner) return owner.failure();
      if (*owner) {
        added = UserAdded::NameTaken;
        return Unit{};
      }
      Statement put(db_, "INSERT INTO users(name, token_hash, admin, created_s) VALUES (?, ?, ?, ?)");
      if (!put.bind(user.name).bind(user.token_hash).bind(std::int64_t{user.admin}).bind(user.created_at.seconds).run()) {
        return *put.failed();
      }
      return Unit{};
    });
    if (!stored) return stored.failure();
    return added;
  }

  Outcome<std::vector<CompanionUser>> users() override {
    std::lock_guard lock(mutex_);
    Statement get(db_, "SELECT name, token_hash, admin, created_s FROM users ORDER BY name");
    std::vector<CompanionUser> found;
    while (get.next_row()) found.push_back(user_of(get));
    if (auto failure = get.failed()) return *failure;
    return found;
  }

  Outcome<bool> has_users() override {
    std::lock_guard lock(mutex_);
    // EXISTS yields one row, 0 or 1, and can stop at the first user instead of counting them.
    Statement get(db_, "SELECT EXISTS (SELECT 1 FROM users)");
    bool any = get.next_row() && get.number(0) != 0;
    if (auto failure = get.failed()) return *failure;
    return any;
  }

  // token_hash is UNIQUE, so at most one row matches and a single next_row is enough. No match is
  // an empty optional, not a failure.
  Outcome<std::optional<CompanionUser>> user_with_token(const std::string& token_hash) override {
    std::lock_guard lock(mutex_);
    Statement get(db_, "SELECT name, token_hash, admin, created_s FROM users WHERE token_hash = ?");
    get.bind(token_hash);
    std::optional<CompanionUser> found;
    if (get.next_row()) found = user_of(get);
    if (auto failure = get.failed()) return *failure;
    return found;
  }

  Outcome<bool> replace_user_token(const std::string& name, const std::string& token_hash) override {
    bool found = false;
    auto replaced = in_transaction([&]() -> Outcome<Unit> {
      Statement put(db_, "UPDATE users SET token_hash = ? WHERE name = ?");
      if (!put.bind(token_hash).bind(name).run()) return *put.failed();
      // sqlite3_changes counts the rows the WHERE matched, so setting the same hash again still
      // reports the user as found. It must be read before another write on this connection.
      found = sqlite3_changes(db_) > 0;
      return Unit{};
    });
    if (!replaced) return replaced.failure();
    return found;
  }

  // Removes the user together with the document stored under the user's name, the documents under
  // keys the user owns, and those claims. An unknown name changes nothing and returns false.
  Outcome<bool> remove_user(const std::string& name) override {
    bool found = false;
    auto removed = in_transaction([&]() -> Outcome<Unit> {
      Statement remove(db_, "DELETE FROM users WHERE name = ?");
      if (!remove.bind(name).run()) return *remove.failed();
      found = sqlite3_changes(db_) > 0;
      if (!found) return Unit{};
      // Documents go before the claims, because the subquery finds the user's keys in sync_owners.
      // Deleting the claims first would leave those documents behind without an owner.
      Statement documents(db_,
                          "DELETE FROM sync_documents WHERE key = ?1 OR key IN "
                          "(SELECT key FROM sync_owners WHERE user = ?1)");
      if (!documents.bind(name).run()) return *documents.failed();
      Statement owned(db_, "DELETE FROM sync_owners WHERE user = ?");
      if (!owned.bind(name).run()) return *owned.failed();
      return Unit{};
    });
    if (!removed) return removed.failure();
    return found;
  }

  Outcome<std::vector<JournalConfig>> journals() override {
    std::lock_guard lock(mutex_);
    return read_journals();
  }

  // Adds all the journals or none. When first_duplicate names one, that name is returned and the
  // list stays as it was; an empty optional means they were added.
  Outcome<std::optional<std::string>> add_journals(const std::vector<JournalConfig>& added) override {
    std::optional<std::string> duplicate;
    auto stored = in_transaction([&]() -> Outcome<Unit> {
      auto existing = read_journals();
      if (!existing) return existing.failure();
      duplicate = first_duplicate(*existing, added);
      if (duplicate) return Unit{};
      // The order matters. Taking over drops the journal's removed_journals row while its links
      // and state stay; inserting then makes the name present again. Purging between the two would
      // find the name in neither table and delete what was just taken over.
      for (const auto& journal : added) {
        if (auto taken_over = take_over_removed(journal); !taken_over) return taken_over;
      }
      if (auto inserted = insert_journals(added); !inserted) return inserted;
      return purge_removed();
    });
    if (!stored) return stored.failure();
    return duplicate;
  }

  // Only the journal goes: its articles and state wait a day for it to be
  // added again, and an article stays as long as another journal brought it.
  Outcome<bool> delete_journal(const std::string& short_name) override {
    bool found = false;
    auto deleted = in_transaction([&]() -> Outcome<Unit> {
      // The config is copied while the journals row still exists, and before the purge, which
      // spares the links and state of names in removed_journals. For an unknown short name the
      // SELECT yields no row, so nothing is remembered and the result is false.
      Statement keep(db_,
                     "INSERT OR REPLACE INTO removed_journals(short_name, config, removed_s) "
                     "SELECT short_name, config, ? FROM journals WHERE short_name = ?");
      if (!keep.bind(Timestamp::now().seconds).bind(short_name).run()) return *keep.failed();
      Statement remove(db_, "DELETE FROM journals WHERE short_name = ?");
      if (!remove.bind(short_name).run()) return *remove.failed();
      found = sqlite3_changes(db_) > 0;
      return purge_removed();
    });
    if (!deleted) return deleted.failure();
    return found;
  }

  // Articles, their links and the new state commit together, so a stored ETag cannot stand for
  // articles that failed to be stored. The link uses short_name, not article.journal, and a link
  // already there is ignored.
  Outcome<Unit> record_harvest(const std::string& short_name, const std::vector<HarvestedArticle>& articles,
                               const HarvestState& state) override {
    return in_transaction([&]() -> Outcome<Unit> {
      for (const auto& article : articles) {
        if (auto stored = upsert_article(article); !stored) return stored;
        Statement link(db_, "INSERT OR IGNORE INTO article_journals(key, journal) VALUES (?, ?)");
        if (!link.bind(article.key).bind(short_name).run()) return *link.failed();
      }
      return save_state(short_name, state);
    });
  }

  Outcome<HarvestState> harvest_state(const std::string& short_name) override {
    std::lock_guard lock(mutex_);
    return read_state(short_name);
  }

  // Needs the mutex held by the caller: harvest_state locks first, and snapshot calls it inside
  // its transaction. A journal without a row gives a default HarvestState rather than a failure.
  Outcome<HarvestState> read_state(const std::string& short_name) {
    Statement get(db_,
                  "SELECT last_attempt, last_success, etag, last_modified, last_error, failures FROM harvest_state "
                  "WHERE journal = ?");
    get.bind(short_name);
    HarvestState state;
    if (get.next_row()) {
      state.last_attempt = parse_rfc3339(get.text(0));
      state.last_success = parse_rfc3339(get.text(1));
      state.etag = get.text(2);
      state.last_modified = get.text(3);
      state.last_error = get.text(4);
      state.failures = static_cast<int>(get.number(5));
    }
    if (auto failure = get.failed()) return *failure;
    return state;
  }

  Outcome<std::vector<HarvestedArticle>> articles(const std::string& short_name, std::size_t limit) override {
    std::lock_guard lock(mutex_);
    // Each article once, under the journal asked for or else the first by
    // name of the present journals that brought it. Articles without a date
    // come last; among equals the latest stored first.
    Statement get(db_,
                  "SELECT a.key, l.journal, title, authors, abstract, doi, link, published_s, published_ns, "
                  "changed_s, changed_ns FROM articles a JOIN (SELECT key, MIN(journal) AS journal FROM "
                  "article_journals WHERE (?1 = '' OR journal = ?1) AND journal IN (SELECT short_name FROM journals) "
                  "GROUP BY key) l ON l.key = a.key ORDER BY published_s IS NULL, published_s DESC, published_ns DESC, "
                  "changed_s DESC, a.key LIMIT ?2");
    get.bind(short_name).bind(static_cast<std::int64_t>(limit));
    std::vector<HarvestedArticle> found;
    while (get.next_row()) found.push_back(article_of(get));
    if (auto failure = get.failed()) return *failure;
    return found;
  }

  // Gives the time the feed's fingerprint last changed. The same fingerprint returns the stored
  // time without a write; another one is recorded with a new time. One version is kept per feed,
  // so going back to earlier content counts as a change too.
  Outcome<Timestamp> feed_changed_at(const std::string& feed, const std::string& fingerprint) override {
    Timestamp changed;
    auto recorded = in_transaction([&]() -> Outcome<Unit> {
      Statement get(db_, "SELECT fingerprint, modified_s FROM feed_versions WHERE feed = ?");
      get.bind(feed);
      std::optional<std::int64_t> previous;
      if (get.next_row()) {
        previous = get.number(1);
        if (get.text(0) == fingerprint) {
          changed = Timestamp{*previous, 0};
          return Unit{};
        }
      }
      if (auto failure = get.failed()) return *failure;
      // The time is in whole seconds and must grow with each change, or two versions within a
      // second would share one Last-Modified. With 1000 stored and a clock at 1000, or set back to
      // 990, the new time is 1001; at 1005 it is 1005.
      changed = Timestamp{std::max(Timestamp::now().seconds, previous.value_or(0) + 1), 0};
      Statement put(db_, "INSERT OR REPLACE INTO feed_versions(feed, fingerprint, modified_s) VALUES (?, ?, ?)");
      if (!put.bind(feed).bind(fingerprint).bind(changed.seconds).run()) return *put.failed();
      return Unit{};
    });
    if (!recorded) return recorded.failure();
    return changed;
  }

  // Records are appended and read back by id, so they come out in the order they were stored,
  // whatever their pushed_at says.
  Outcome<Unit> append_notion_record(const NotionRelayRecord& record) override {
    return in_transaction([&]() -> Outcome<Unit> { return insert_notion_record(record); });
  }

  Outcome<std::vector<NotionRelayRecord>> notion_records() override {
    std::lock_guard lock(mutex_);
    Statement get(db_, "SELECT pushed_at, payload, outcome FROM notion_relay ORDER BY id");
    std::vector<NotionRelayRecord> records;
    while (get.next_row()) records.push_back(notion_record_of(get));
    if (auto failure = get.failed()) return *failure;
    return records;
  }

  // Every row, read in one transaction so that they agree with each other.
  Outcome<StorageSnapshot> snapshot() {
    StorageSnapshot rows;
    auto read = in_transaction([&]() -> Outcome<Unit> {
      Statement documents(db_, "SELECT key, document FROM sync_documents ORDER BY key");
      while (documents.next_row()) rows.sync_documents.push_back({documents.text(0), documents.text(1)});
      Statement owners(db_, "SELECT key, user FROM sync_owners ORDER BY key");
      while (owners.next_row()) rows.sync_owners.push_back({owners.text(0), owners.text(1)});
      Statement users(db_, "SELECT name, token_hash, admin, created_s FROM users ORDER BY name");
      while (users.next_row()) rows.users.push_back(user_of(users));
      auto journals = read_journals();
      if (!journals) return journals.failure();
      rows.journals = std::move(journals).value();
      Statement removed(db_, "SELECT short_name, config, removed_s FROM removed_journals ORDER BY short_name");
      while (removed.next_row()) rows.removed_journals.push_back({removed.text(0), removed.text(1), removed.number(2)});
      Statement articles(db_,
                         "SELECT key, journal, title, authors, abstract, doi, link, published_s, published_ns, "
                         "changed_s, changed_ns FROM articles ORDER BY key");
      while (articles.next_row()) rows.articles.push_back(article_of(articles));
      Statement links(db_, "SELECT key, journal FROM article_journals ORDER BY key, journal");
      while (links.next_row()) rows.article_journals.push_back({links.text(0), links.text(1)});
      // Names are collected first and read_state then loads the rows, so the mapping of columns to
      // HarvestState stays in one place.
      Statement states(db_, "SELECT journal FROM harvest_state ORDER BY journal");
      std::vector<std::string> journal_names;
      while (states.next_row()) journal_names.push_back(states.text(0));
      Statement versions(db_, "SELECT feed, fingerprint, modified_s FROM feed_versions ORDER BY feed");
      while (versions.next_row()) rows.feed_versions.push_back({versions.text(0), versions.text(1), versions.number(2)});
      // next_row ends its loop on an error just as at the last row, so without this check a
      // snapshot cut short would look complete. A statement added above must be added to this list
      // as well.
      for (const Statement* statement : {&documents, &owners, &users, &removed, &articles, &links, &states, &versions}) {
        if (auto failure = statement->failed()) return *failure;
      }
      for (const auto& journal : journal_names) {
        auto state = read_state(journal);
        if (!state) return state.failure();
        rows.harvest_states.push_back({journal, std::move(state).value()});
      }
      Statement records(db_, "SELECT pushed_at, payload, outcome FROM notion_relay ORDER BY id");
      while (records.next_row()) rows.notion_records.push_back(notion_record_of(records));
      if (auto failure = records.failed()) return *failure;
      return Unit{};
    });
    if (!read) return read.failure();
    return rows;
  }

 private:
  // Runs one or several statements separated by semicolons and stops at the first that fails;
  // undoing the earlier ones is left to the surrounding transaction. It binds nothing, so pass
  // fixed SQL or numbers, not text from outside.
  Outcome<Unit> execute(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return Unit{};
    // The failure is built before the message is freed, as sqlite3_exec allocates the message and
    // leaves it to the caller to release.
    Failure failure = Failure::of(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return failure;
  }

  // Runs `change` under the lock in one transaction, committed only when it succeeds.
  Outcome<Unit> in_transaction(const std::function<Outcome<Unit>()>& change) {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock at the start, so a change that reads first and then writes
    // cannot find that another connection wrote in between. It also means that a snapshot waits
    // for other writers.
    if (auto began = execute("BEGIN IMMEDIATE"); !began) return began;
    auto changed = change();
    // Any success commits, also when `change` merely found a reason to do nothing. Variables that
    // `change` sets by reference are not undone by a rollback, so callers look at the outcome
    // before they use them.
    if (changed) {
      if (auto committed = execute("COMMIT"); committed) return committed;
      // The commit's error is taken before ROLLBACK runs and replaces the connection's message.
      // The result of the ROLLBACK is ignored, because the first failure is the one to report.
      changed = Failure::of(sqlite3_errmsg(db_));
    }
    execute("ROLLBACK");
    return changed;
  }

  // The user of that name, else the one who first stored under the key.
  Outcome<std::optional<std::string>> read_owner(const std::string& key) {
    // The mutex must be held. An empty result means the key is free; a user's name counts as owned
    // even when no document is stored under it.
    Statement get(db_,
                  "SELECT name FROM users WHERE name = ?1 UNION ALL "
                  "SELECT user FROM sync_owners WHERE key = ?1 LIMIT 1");
    get.bind(key);
    std::optional<std::string> owner;
    if (get.next_row()) owner = get.text(0);
    if (auto failure = get.failed()) return *failure;
    return owner;
  }

  // Reads by position, so the queries in articles() and snapshot() must list the eleven columns in
  // this order. Column 7 alone decides whether there is a date, as upsert_article writes both date
  // columns or neither.
  static HarvestedArticle article_of(const Statement& row) {
    HarvestedArticle article;
    article.key = row.text(0);
    article.journal = row.text(1);
    article.title = row.text(2);
    article.authors = split_lines(row.text(3));
    article.abstract = row.text(4);
    article.doi = row.text(5);
    article.link = row.text(6);
    if (!row.is_null(7)) article.published = Timestamp{row.number(7), static_cast<std::uint32_t>(row.number(8))};
    article.changed_at = Timestamp{row.number(9), static_cast<std::uint32_t>(row.number(10))};
    return article;
  }

  static NotionRelayRecord notion_record_of(const Statement& row) {
    // A stored time that does not parse becomes the default Timestamp, so one bad row does not
    // hide the other records.
    return {parse_rfc3339(row.text(0)).value_or(Timestamp{}), row.text(1), row.text(2)};
  }

  static CompanionUser user_of(const Statement& row) {
    // The fields of CompanionUser are not in the order of the columns: admin (column 2) comes
    // before the token hash (column 1). Keep the queries and this list matched.
    return {row.text(0), row.number(2) != 0, row.text(1), Timestamp{row.number(3), 0}};
  }

  // Returns the journals in the order they were added. One config that does not parse fails the
  // whole read, and with it add_journals and snapshot, instead of dropping a journal silently. The
  // caller holds the mutex.
  Outcome<std::vector<JournalConfig>> read_journals() {
    Statement get(db_, "SELECT config FROM journals ORDER BY position");
    std::vector<JournalConfig> journals;
    while (get.next_row()) {
      auto journal = journal_from_json(get.text(0));
      if (!journal) return std::move(journal).failure().context("a stored journal does not read");
      journals.push_back(std::move(journal).value());
    }
    if (auto failure = get.failed()) return *failure;
    return journals;
  }

  // SQLite assigns the positions, so the order of the vector becomes the order of the list.
  // AUTOINCREMENT does not reuse numbers, so a journal removed and added again goes to the end. A
  // short name that is already present fails on the UNIQUE column.
  Outcome<Unit> insert_journals(const std::vector<JournalConfig>& journals) {
    for (const auto& journal : journals) {
      Statement put(db_, "INSERT INTO journals(short_name, config) VALUES (?, ?)");
      if (!put.bind(journal.short_name).bind(to_json(journal)).run()) return *put.failed();
    }
    return Unit{};
  }

  Outcome<Unit> insert_notion_record(const NotionRelayRecord& record) {
    Statement put(db_, "INSERT INTO notion_relay(pushed_at, payload, outcome) VALUES (?, ?, ?)");
    if (!put.bind(to_rfc3339(record.pushed_at)).bind(record.payload).bind(record.outcome).run()) {
      return *put.failed();
    }
    return Unit{};
  }

  // An article stored again keeps its identity (its first DOI text) and its
  // change time unless its metadata changed.
  Outcome<Unit> upsert_article(const HarvestedArticle& article) {
    // In the update a bare column name is the stored value and excluded.x the new one. IS NOT
    // compares NULL like a value, so a date that appears or disappears counts as a change. When
    // the WHERE finds no difference the row, including changed_s, stays untouched. The journal
    // column is set by the first insert and not updated; later journals show in article_journals.
    Statement put(db_,
                  "INSERT INTO articles(key, journal, title, authors, abstract, doi, link, published_s, "
                  "published_ns, changed_s, changed_ns) VALUES (?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(key) DO UPDATE SET "
                  "title = excluded.title, authors = excluded.authors, abstract = excluded.abstract, "
                  "doi = CASE WHEN doi = '' THEN excluded.doi ELSE doi END, link = excluded.link, "
                  "published_s = excluded.published_s, published_ns = excluded.published_ns, "
                  "changed_s = excluded.changed_s, changed_ns = excluded.changed_ns "
                  "WHERE title IS NOT excluded.title OR authors IS NOT excluded.authors OR "
                  "abstract IS NOT excluded.abstract OR (doi = '' AND excluded.doi <> '') OR "
                  "link IS NOT excluded.link OR published_s IS NOT excluded.published_s OR "
                  "published_ns IS NOT excluded.published_ns");
    put.bind(article.key).bind(article.journal).bind(article.title).bind(join_lines(article.authors));
    put.bind(article.abstract).bind(article.doi).bind(article.link);
    if (article.published) {
      put.bind(article.published->seconds).bind(std::int64_t{article.published->nanoseconds});
    } else {
      // Both date columns get a NULL so that the two binds after this still land on changed_s and
      // changed_ns.
      put.bind_null().bind_null();
    }
    put.bind(article.changed_at.seconds).bind(std::int64_t{article.changed_at.nanoseconds});
    if (!put.run()) return *put.failed();
    return Unit{};
  }

  // Replaces the journal's whole row, so the caller passes the complete state and not just the
  // fields that changed.
  Outcome<Unit> save_state(const std::string& short_name, const HarvestState& state) {
    Statement save(db_,
                   "INSERT OR REPLACE INTO harvest_state(journal, last_attempt, last_success, etag, "
                   "last_modified, last_error, failures) VALUES (?,?,?,?,?,?,?)");
    save.bind(short_name).bind(stamp_text(state.last_attempt)).bind(stamp_text(state.last_success));
    save.bind(state.etag).bind(state.last_modified).bind(state.last_error).bind(std::int64_t{state.failures});
    if (!save.run()) return *save.failed();
    return Unit{};
  }

  // A journal added under the short name of one removed within the re-add
  // window takes over its articles and state (the state starts afresh when
  // the source changed); after that, or with no such journal, nothing left
  // under the name carries over.
  Outcome<Unit> take_over_removed(const JournalConfig& journal) {
    Statement find(db_, "SELECT config, removed_s FROM removed_journals WHERE short_name = ?");
    find.bind(journal.short_name);
    std::optional<JournalConfig> removed;
    bool recent = false;
    if (find.next_row()) {
      auto config = journal_from_json(find.text(0));
      // A remembered config that no longer parses counts as a default JournalConfig, so it does
      // not stop the journal from being added.
      removed = config ? std::move(config).value() : JournalConfig{};
      // The limit itself still counts as recent, matching the "<" in purge_removed. With a window
      // of 86400 seconds, a journal removed at 1000000 can be taken over up to and including
      // 1086400.
      recent = find.number(1) >= Timestamp::now().seconds - kReAddWindowSeconds;
    }
    if (auto failure = find.failed()) return *failure;
    Statement forget(db_, "DELETE FROM removed_journals WHERE short_name = ?");
    if (!forget.bind(journal.short_name).run()) return *forget.failed();
    std::vector<const char*> clear;
    // Also reached when no removed journal was found, which clears links and state left under the
    // name. Articles themselves are not deleted here; purge_removed drops those without a link at
    // the end of add_journals.
    if (!recent) clear = {"DELETE FROM article_journals WHERE journal = ?", "DELETE FROM harvest_state WHERE journal = ?"};
    // `removed` holds a value whenever `recent` is true, so the dereference is covered by the
    // first test. Dropping the state keeps the old source's ETag and failure count from being
    // applied to the new one, while the articles stay linked.
    if (recent && !same_source(*removed, journal)) clear = {"DELETE FROM harvest_state WHERE journal = ?"};
    for (const char* sql : clear) {
      Statement remove(db_, sql);
      if (!remove.bind(journal.short_name).run()) return *remove.failed();
    }
    return Unit{};
  }

  // Forgets journals removed longer ago than the re-add window: their links,
  // their state, and the articles no present journal brought.
  Outcome<Unit> purge_removed() {
    // Expiry comes first because the deletes after it look at who is left: links and state go when
    // their journal is in neither table, then articles go when their last link is gone. An article
    // brought by a second journal keeps that link and stays. This runs when journals are added or
    // deleted, so expired rows can remain until then.
    Statement expire(db_, "DELETE FROM removed_journals WHERE removed_s < ?");
    if (!expire.bind(Timestamp::now().seconds - kReAddWindowSeconds).run()) return *expire.failed();
    return execute(
        "DELETE FROM article_journals WHERE journal NOT IN (SELECT short_name FROM journals) AND "
        "  journal NOT IN (SELECT short_name FROM removed_journals);"
        "DELETE FROM harvest_state WHERE journal NOT IN (SELECT short_name FROM journals) AND "
        "  journal NOT IN (SELECT short_name FROM removed_journals);"
        "DELETE FROM articles WHERE key NOT IN (SELECT key FROM article_journals);");
  }

  // Schema 2: an article belongs to every journal that brought it; a removed
  // journal is remembered for a day; failures are counted for the backoff;
  // each feed's last change is kept for its Last-Modified.
  Outcome<Unit> link_articles_to_journals() {
    // Existing articles get a link to the journal they were stored under; without that, the next
    // purge_removed would delete them all as unlinked. The new failures column needs its default,
    // since SQLite refuses to add a NOT NULL column without one.
    return execute(
        "CREATE TABLE article_journals(key TEXT NOT NULL, journal TEXT NOT NULL, PRIMARY KEY(key, journal)) "
        "  WITHOUT ROWID;"
        "CREATE INDEX article_journals_by_journal ON article_journals(journal, key);"
        "INSERT INTO article_journals(key, journal) SELECT key, journal FROM articles;"
        "CREATE TABLE removed_journals(short_name TEXT PRIMARY KEY, config TEXT NOT NULL, "
        "  removed_s INTEGER NOT NULL);"
        "ALTER TABLE harvest_state ADD COLUMN failures INTEGER NOT NULL DEFAULT 0;"
        "CREATE TABLE feed_versions(feed TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, "
        "  modified_s INTEGER NOT NULL);");
  }

  // Schema 3: the users the operator lets in, by the hash of their token,
  // and which user each sync key belongs to.
  Outcome<Unit> add_users() {
    // Both tables start empty, so documents stored before this step have no owner, and the first
    // user to store under such a key through put_owned_sync_document claims it. The index serves
    // remove_user, which looks claims up by user.
    return execute(
        "CREATE TABLE users(name TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, admin INTEGER NOT NULL, "
        "  created_s INTEGER NOT NULL);"
        "CREATE TABLE sync_owners(key TEXT PRIMARY KEY, user TEXT NOT NULL);"
        "CREATE INDEX sync_owners_by_user ON sync_owners(user);");
  }

  // Makes the tables as they were in schema 1 and fills them from the older files. Later changes
  // belong in later steps: a failures column added here, for example, would make the ALTER TABLE
  // of the next step fail. The import shares the transaction, so if it fails the tables vanish too
  // and the next start tries again.
  Outcome<Unit> create_first_schema(const fs::path& data_dir) {
    auto created = execute(
        "CREATE TABLE sync_documents(key TEXT PRIMARY KEY, document TEXT NOT NULL);"
        "CREATE TABLE journals(position INTEGER PRIMARY KEY AUTOINCREMENT, short_name TEXT NOT NULL UNIQUE, "
        "  config TEXT NOT NULL);"
        "CREATE TABLE articles(key TEXT PRIMARY KEY, journal TEXT NOT NULL, title TEXT NOT NULL, "
        "  authors TEXT NOT NULL, abstract TEXT NOT NULL, doi TEXT NOT NULL, link TEXT NOT NULL, "
        "  published_s INTEGER, published_ns INTEGER, changed_s INTEGER NOT NULL, changed_ns INTEGER NOT NULL);"
        "CREATE INDEX articles_by_journal ON articles(journal, published_s);"
        "CREATE TABLE harvest_state(journal TEXT PRIMARY KEY, last_attempt TEXT NOT NULL, "
        "  last_success TEXT NOT NULL, etag TEXT NOT NULL, last_modified TEXT NOT NULL, "
        "  last_error TEXT NOT NULL);"
        "CREATE TABLE notion_relay(id INTEGER PRIMARY KEY, pushed_at TEXT NOT NULL, payload TEXT NOT NULL, "
        "  outcome TEXT NOT NULL);");
    if (!created) return created;
    return import_file_layout(data_dir);
  }

  // The older layout: sync/<hex of key>.json, journals.json and
  // notion/pushed.jsonl. Temporary files of interrupted writes are skipped.
  Outcome<Unit> import_file_layout(const fs::path& data_dir) {
    std::error_code error;
    // With the error code passed in, a missing sync folder gives an empty loop instead of an
    // exception, which is the normal case for a new data folder.
    for (const auto& entry : fs::directory_iterator(data_dir / "sync", error)) {
      auto key = sync_key_of(entry.path());
      if (!key || !entry.is_regular_file(error)) continue;
      auto document = platform::read_file(entry.path());
      // A sync file with a valid name that cannot be read stops the import, so a document is not
      // left out unnoticed. The older files are read but not changed.
      if (!document) return std::move(document).failure().context("cannot import " + entry.path().string());
      Statement put(db_, "INSERT OR REPLACE INTO sync_documents(key, document) VALUES (?, ?)");
      if (!put.bind(*key).bind(*document).run()) return *put.failed();
    }
    if (auto stored = platform::read_file(data_dir / "journals.json")) {
      auto journals = journals_from_json(*stored);
      // A journals.json that could not be read is passed over above, but one that reads and does
      // not parse fails the step.
      if (!journals) return std::move(journals).failure().context("cannot import journals.json");
      if (auto inserted = insert_journals(*journals); !inserted) return inserted;
    }
    if (auto log = platform::read_file(data_dir / "notion" / "pushed.jsonl")) {
      // The imported lines all get the time of the import as pushed_at; their order is kept by the
      // ids. The whole line becomes the payload, unparsed.
      Timestamp now = Timestamp::now();
      for (const auto& line : split_lines(*log)) {
        if (line.empty()) continue;
        if (auto inserted = insert_notion_record({now, line, "imported"}); !inserted) return inserted;
      }
    }
    return Unit{};
  }

  sqlite3* db_;
  std::mutex mutex_;
};

// Opens or creates the database, sets the connection up and brings the schema up to date, so
// callers get storage that is ready for use. On an early return the unique_ptr closes the
// connection.
Outcome<std::unique_ptr<SqliteStorage>> open_database(const fs::path& data_dir) {
  fs::path path = data_dir / kDatabaseName;
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
  // Ownership is taken before the code is checked, because SQLite can hand back a handle even when
  // opening failed, and that handle must be closed as well. Closing a null handle does nothing.
  auto storage = std::make_unique<SqliteStorage>(db);
  if (code != SQLITE_OK) return Failure::of("cannot open " + path.string() + ": " + sqlite3_errstr(code));
  sqlite3_busy_timeout(db, 5000);
  // WAL lets readers go on during a write; FULL syncs every commit, so a
  // committed change survives a crash of the machine, not only of the server.
  for (const char* setting : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    // These run before migrate because SQLite does not change them inside a transaction, and the
    // migration steps run in transactions.
    Statement pragma(db, setting);
    if (!pragma.run()) return std::move(*pragma.failed()).context("cannot set up " + path.string());
  }
  if (auto migrated = storage->migrate(data_dir); !migrated) return std::move(migrated).failure();
  return storage;
}

}  // namespace

// Turns the concrete type into the interface, so the rest of the program does not see
// SqliteStorage or snapshot().
Outcome<std::unique_ptr<Storage>> open_sqlite_storage(const fs::path& data_dir) {
  auto storage = open_database(data_dir);
  if (!storage) return std::move(storage).failure();
  return std::unique_ptr<Storage>(std::move(storage).value());
}

// Goes through the same opening as the server, so it can create the file, import the older layout
// and raise the schema before it reads. The connection closes when this returns; the snapshot
// holds its own rows.
Outcome<StorageSnapshot> read_sqlite_snapshot(const fs::path& data_dir) {
  auto storage = open_database(data_dir);
  if (!storage) return std::move(storage).failure();
  return storage.value()->snapshot();
}

}  // namespace lumenor::companion
