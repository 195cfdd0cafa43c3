// The companion's storage in a PostgreSQL database that several companion
// processes share: a bounded pool of connections per process, every
// statement with parameters and a time limit, the schema version in a table
// of its own, and the harvest coordinated through a lease row and advisory
// locks.

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "companion/storage.h"
#include "companion/storage_rows.h"
#include "models/companion_json.h"

namespace lumenor::companion {
namespace {

// Advisory lock keys: (kLockSpace, what) for the whole database, or
// (kJournalLockSpace, hash of the short name) for one journal's harvest.
constexpr std::int32_t kLockSpace = 0x4c756d65;  // "Lume"
constexpr std::int32_t kJournalLockSpace = 0x4c756d66;
enum LockKey : std::int32_t { kMigrationLock = 1, kJournalEditLock = 2, kUserEditLock = 3, kFeedVersionLock = 4 };

// How often a harvest waiting for another process's harvest of the same journal looks again, and how long at most.
constexpr auto kJournalLockPoll = std::chrono::milliseconds(100);
constexpr auto kJournalLockPatience = std::chrono::minutes(10);

Failure unavailable(std::string cause) { return Failure::of(std::move(cause)).context(std::string(kDatabaseUnavailable)); }

// The server's message without its line breaks.
std::string message_of(const char* text) {
  std::string message = text == nullptr ? std::string() : std::string(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  std::replace(message.begin(), message.end(), '\n', ' ');
  return message.empty() ? "no answer" : message;
}

// Where a URL holds passwords: postgresql://user:PASSWORD@host/... (the
// last '@' before the path ends it) and ...?password=PASSWORD&...
std::vector<std::pair<std::size_t, std::size_t>> password_spans(std::string_view url) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    std::size_t start = scheme + 3;
    std::size_t path = std::min(url.find_first_of("/?", start), url.size());
    std::size_t at = url.rfind('@', path);
    std::size_t colon = url.find(':', start);
    if (at != std::string_view::npos && at >= start && colon < at) spans.emplace_back(colon + 1, at - colon - 1);
  }
  for (std::size_t found = url.find("password="); found != std::string_view::npos;
       found = url.find("password=", found + 9)) {
    if (found > 0 && url[found - 1] != '?' && url[found - 1] != '&' && url[found - 1] != ' ') continue;
    std::size_t value = found + 9;
    spans.emplace_back(value, std::min(url.find_first_of("& ", value), url.size()) - value);
  }
  // One inside another (a password holding "&password=") counts once.
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> apart;
  for (const auto& span : spans) {
    if (apart.empty() || span.first >= apart.back().first + apart.back().second) apart.push_back(span);
  }
  return apart;
}

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// A message of libpq's with any password of the URL replaced by "***":
// some messages quote the part of a URL they could not read.
std::string without_password(std::string message, const std::string& url) {
  for (auto [start, length] : password_spans(url)) {
    std::string_view written = std::string_view(url).substr(start, length);
    for (const std::string& password : {std::string(written), percent_decoded(written)}) {
      if (password.empty()) continue;
      for (std::size_t at = message.find(password); at != std::string::npos; at = message.find(password, at + 3)) {
        message.replace(at, password.size(), "***");
      }
    }
  }
  return message;
}

// The bytes of a bytea column in the text format: "\x" and hex digits.
std::string from_hex(const char* text, std::size_t length) {
  std::string bytes;
  if (length < 2 || text[0] != '\\' || text[1] != 'x') return bytes;
  bytes.reserve((length - 2) / 2);
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 2; i + 1 < length; i += 2) bytes += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  return bytes;
}

// One parameter: text travels as its bytes (the binary form of text and of
// bytea), numbers as decimal text, or NULL.
using Value = std::variant<std::string_view, std::int64_t, std::nullptr_t>;

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};

// The rows one statement returned.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result) {}
  int size() const { return PQntuples(result_.get()); }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  }
  std::string bytes(int row, int column) const {
    return from_hex(PQgetvalue(result_.get(), row, column),
                    static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  }
  std::int64_t number(int row, int column) const { return std::strtoll(PQgetvalue(result_.get(), row, column), nullptr, 10); }
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  bool boolean(int row, int column) const { return PQgetvalue(result_.get(), row, column)[0] == 't'; }
  PGresult* get() const { return result_.get(); }
  // Rows an INSERT, UPDATE or DELETE touched.
  std::int64_t changed() const { return std::strtoll(PQcmdTuples(result_.get()), nullptr, 10); }

 private:
  std::unique_ptr<PGresult, ResultFree> result_;
};

struct ConnectionClose {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;

// Whether a failed statement's state says the server is gone or not
// answering: connection errors (08), shutdown (57P0x), a statement that ran
// out of time (57014), and out of resources (53).
bool means_unavailable(const char* state) {
  if (state == nullptr) return true;
  std::string_view code(state);
  return code.starts_with("08") || code.starts_with("57P") || code == "57014" || code.starts_with("53");
}

// One connection taken from the pool for a while: runs statements on it.
class Session {
 public:
  explicit Session(PGconn* connection) : connection_(connection) {}

  Outcome<Rows> run(std::string_view sql, std::initializer_list<Value> values = {}) {
    std::vector<std::string> numbers;
    numbers.reserve(values.size());
    std::vector<const char*> data;
    std::vector<int> lengths, formats;
    for (const Value& value : values) {
      if (const auto* text = std::get_if<std::string_view>(&value)) {
        // Empty text still needs a pointer: a null one would be NULL.
        data.push_back(text->empty() ? "" : text->data());
        lengths.push_back(static_cast<int>(text->size()));
        formats.push_back(1);
      } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
        numbers.push_back(std::to_string(*number));
        data.push_back(nullptr);
        lengths.push_back(0);
        formats.push_back(0);
      } else {
        data.push_back(nullptr);
        lengths.push_back(0);
        formats.push_back(0);
      }
    }
    // The numbers' texts no longer move: point at them now.
    std::size_t next_number = 0;
    std::size_t index = 0;
    for (const Value& value : values) {
      if (std::holds_alternative<std::int64_t>(value)) data[index] = numbers[next_number++].c_str();
      ++index;
    }
    std::string statement(sql);
    Rows rows(PQexecParams(connection_, statement.c_str(), static_cast<int>(data.size()), nullptr, data.data(),
                           lengths.data(), formats.data(), 0));
    return check(std::move(rows));
  }

  // Several statements without parameters, as one string.
  Outcome<Unit> execute(const std::string& sql) {
    auto done = check(Rows(PQexec(connection_, sql.c_str())));
    if (!done) return std::move(done).failure();
    return Unit{};
  }

  bool broken() const { return broken_; }
  // Statements sent on this connection since it was taken from the pool.
  int statements() const { return statements_; }

 private:
  Outcome<Rows> check(Rows rows) {
    ++statements_;
    PGresult* result = rows.get();
    ExecStatusType status = result == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
    const char* state = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_SQLSTATE);
    std::string message = message_of(result == nullptr ? PQerrorMessage(connection_) : PQresultErrorMessage(result));
    // A statement that ran out of time leaves its connection fit for use; a
    // server going away does not.
    const bool timed_out = state != nullptr && std::string_view(state) == "57014";
    if (PQstatus(connection_) != CONNECTION_OK || (means_unavailable(state) && !timed_out)) broken_ = true;
    if (broken_ || timed_out) return unavailable(message);
    return Failure::of(message);
  }

  PGconn* connection_;
  bool broken_ = false;
  int statements_ = 0;
};

// At most `size` connections; one that broke is closed and made again when next needed.
class ConnectionPool {
 public:
  explicit ConnectionPool(PostgresSettings settings) : settings_(std::move(settings)) {}

  // A connection taken from the pool, given back at destruction.
  class Lease {
   public:
    Lease(ConnectionPool& pool, Connection connection)
        : pool_(pool), connection_(std::move(connection)), session(connection_.get()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(connection_), session.broken()); }

   private:
    ConnectionPool& pool_;
    Connection connection_;

   public:
    Session session;
  };

  Outcome<std::unique_ptr<Lease>> take() {
    std::unique_lock lock(mutex_);
    if (!free_.wait_for(lock, settings_.pool_wait, [&] { return !idle_.empty() || open_ < settings_.pool_size; })) {
      return unavailable("every connection of the pool stayed busy");
    }
    if (!idle_.empty()) {
      Connection connection = std::move(idle_.back());
      idle_.pop_back();
      return std::make_unique<Lease>(*this, std::move(connection));
    }
    ++open_;
    lock.unlock();
    auto connection = connect(settings_, settings_.statement_timeout);
    if (!connection) {
      lock.lock();
      --open_;
      free_.notify_one();
      return std::move(connection).failure();
    }
    return std::make_unique<Lease>(*this, std::move(connection).value());
  }

  // A connection of its own, outside the pool, with the given statement timeout.
  static Outcome<Connection> connect(const PostgresSettings& settings, std::chrono::milliseconds timeout) {
    std::string seconds = std::to_string(std::max<std::int64_t>(1, settings.connect_timeout.count()));
    std::string options = "-c statement_timeout=" + std::to_string(timeout.count()) + " -c lock_timeout=" +
                          std::to_string(timeout.count()) + " -c client_encoding=UTF8";
    // Later keywords override what the URL says of them.
    const char* keywords[] = {"dbname", "connect_timeout", "options", "application_name", "keepalives",
                              "keepalives_idle", "keepalives_interval", "keepalives_count", nullptr};
    const char* values[] = {settings.url.c_str(), seconds.c_str(), options.c_str(), "lumenor-companion", "1",
                            "10", "5", "3", nullptr};
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection) return unavailable("out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK) {
      return unavailable(without_password(message_of(PQerrorMessage(connection.get())), settings.url));
    }
    // The server's notices ("already exists, skipping") are not for the operator's terminal.
    PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
    return connection;
  }

 private:
  void give_back(Connection connection, bool broken) {
    // A connection left inside a transaction (a failure in the middle) is not reused.
    if (!broken && connection && PQtransactionStatus(connection.get()) != PQTRANS_IDLE) broken = true;
    if (connection && PQstatus(connection.get()) != CONNECTION_OK) broken = true;
    std::lock_guard lock(mutex_);
    if (broken) {
      connection.reset();
      --open_;
    } else {
      idle_.push_back(std::move(connection));
    }
    free_.notify_one();
  }

  PostgresSettings settings_;
  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<Connection> idle_;
  std::size_t open_ = 0;
};

using Work = std::function<Outcome<Unit>(Session&)>;

class PostgresStorage final : public Storage {
 public:
  explicit PostgresStorage(const PostgresSettings& settings) : settings_(settings), pool_(settings) {}

  Outcome<Unit> migrate() {
    auto connection = ConnectionPool::connect(settings_, std::chrono::milliseconds(0));
    if (!connection) return std::move(connection).failure().context("cannot open the database");
    Session session(connection->get());
    // Whoever starts first migrates; the others wait here and then find it done.
    if (auto locked = session.run("SELECT pg_advisory_lock($1, $2)", {std::int64_t{kLockSpace}, std::int64_t{kMigrationLock}});
        !locked) {
      return std::move(locked).failure().context("cannot take the migration lock");
    }
    auto migrated = migrate_locked(session);
    session.run("SELECT pg_advisory_unlock($1, $2)", {std::int64_t{kLockSpace}, std::int64_t{kMigrationLock}});
    return migrated;
  }

  Outcome<Unit> ping() override {
    return read_alone([](Session& session) -> Outcome<Unit> {
      auto answered = session.run("SELECT 1");
      if (!answered) return std::move(answered).failure();
      return Unit{};
    });
  }

  Outcome<Unit> put_sync_document(const std::vector<std::string>& keys, const std::string& document) override {
    // One key is one statement, whole on its own, and storing the same document again changes nothing.
    if (keys.size() == 1) return on_live_connection([&](Session& session) { return store_document(session, keys[0], document); });
    return transaction([&](Session& session) -> Outcome<Unit> {
      for (const auto& key : keys) {
        if (auto put = store_document(session, key, document); !put) return put;
      }
      return Unit{};
    });
  }

  Outcome<std::optional<std::string>> sync_document(const std::string& key) override {
    return read_rows("SELECT document FROM sync_documents WHERE key = $1", {key}, [](const Rows& rows) {
      return rows.size() > 0 ? std::optional<std::string>(rows.bytes(0, 0)) : std::nullopt;
    });
  }

  Outcome<std::optional<std::string>> put_owned_sync_document(const std::string& user,
                                                              const std::vector<std::string>& keys,
                                                              const std::string& document) override {
    std::optional<std::string> refused;
    auto stored = transaction([&](Session& session) -> Outcome<Unit> {
      refused.reset();
      for (const auto& key : keys) {
        // Claimed first, then read: of two users claiming one key at once, one wins.
        auto claim = session.run(
            "INSERT INTO sync_owners(key, owner) SELECT $1::text, $2::text WHERE $1::text <> $2::text "
            "ON CONFLICT (key) DO NOTHING",
            {key, user});
        if (!claim) return std::move(claim).failure();
        auto owner = read_owner(session, key);
        if (!owner) return owner.failure();
        if (*owner && **owner != user) {
          refused = key;
          return Failure::of("refused");
        }
      }
      for (const auto& key : keys) {
        if (auto put = store_document(session, key, document); !put) return put;
      }
      return Unit{};
    });
    if (refused) return refused;
    if (!stored) return stored.failure();
    return refused;
  }

  Outcome<std::optional<std::string>> sync_key_owner(const std::string& key) override {
    std::optional<std::string> owner;
    auto read = read_alone([&](Session& session) -> Outcome<Unit> {
      auto found = read_owner(session, key);
      if (!found) return found.failure();
      owner = std::move(found).value();
      return Unit{};
    });
    if (!read) return read.failure();
    return owner;
  }

  Outcome<UserAdded> add_user(const CompanionUser& user) override {
    UserAdded added = UserAdded::Added;
    auto stored = transaction([&](Session& session) -> Outcome<Unit> {
      added = UserAdded::Added;
      if (auto locked = lock(session, kUserEditLock); !locked) return locked;
      auto owner = read_owner(session, user.name);
      if (!owner) return owner.failure();
      if (*owner) {
        added = UserAdded::NameTaken;
        return Unit{};
      }
      auto put = session.run("INSERT INTO users(name, token_hash, admin, created_s) VALUES ($1, $2, $3, $4)",
                             {user.name, user.token_hash, std::int64_t{user.admin}, user.created_at.seconds});
      if (!put) return std::move(put).failure();
      return Unit{};
    });
    if (!stored) return stored.failure();
    return added;
  }

  Outcome<std::vector<CompanionUser>> users() override {
    return read_rows("SELECT name, token_hash, admin::int, created_s FROM users ORDER BY name", {}, [](const Rows& rows) {
      std::vector<CompanionUser> found;
      for (int row = 0; row < rows.size(); ++row) found.push_back(user_of(rows, row));
      return found;
    });
  }

  Outcome<bool> has_users() override {
    return read_rows("SELECT EXISTS (SELECT 1 FROM users)", {}, [](const Rows& rows) { return rows.boolean(0, 0); });
  }

  Outcome<std::optional<CompanionUser>> user_with_token(const std::string& token_hash) override {
    return read_rows("SELECT name, token_hash, admin::int, created_s FROM users WHERE token_hash = $1", {token_hash},
                     [](const Rows& rows) {
                       return rows.size() > 0 ? std::optional<CompanionUser>(user_of(rows, 0)) : std::nullopt;
                     });
  }

  Outcome<bool> replace_user_token(const std::string& name, const std::string& token_hash) override {
    bool found = false;
    auto replaced = transaction([&](Session& session) -> Outcome<Unit> {
      auto put = session.run("UPDATE users SET token_hash = $1 WHERE name = $2", {token_hash, name});
      if (!put) return std::move(put).failure();
      found = put->changed() > 0;
      return Unit{};
    });
    if (!replaced) return replaced.failure();
    return found;
  }

  Outcome<bool> remove_user(const std::string& name) override {
    bool found = false;
    auto removed = transaction([&](Session& session) -> Outcome<Unit> {
      auto remove = session.run("DELETE FROM users WHERE name = $1", {name});
      if (!remove) return std::move(remove).failure();
      found = remove->changed() > 0;
      if (!found) return Unit{};
      auto documents = session.run(
          "DELETE FROM sync_documents WHERE key = $1::text OR key IN (SELECT key FROM sync_owners WHERE owner = $1::text)",
          {name});
      if (!documents) return std::move(documents).failure();
      auto owned = session.run("DELETE FROM sync_owners WHERE owner = $1", {name});
      if (!owned) return std::move(owned).failure();
      return Unit{};
    });
    if (!removed) return removed.failure();
    return found;
  }

  Outcome<std::vector<JournalConfig>> journals() override {
    std::vector<JournalConfig> found;
    auto read = read_alone([&](Session& session) -> Outcome<Unit> {
      auto journals = read_journals(session);
      if (!journals) return journals.failure();
      found = std::move(journals).value();
      return Unit{};
    });
    if (!read) return read.failure();
    return found;
  }

  Outcome<std::optional<std::string>> add_journals(const std::vector<JournalConfig>& added) override {
    std::optional<std::string> duplicate;
    auto stored = transaction([&](Session& session) -> Outcome<Unit> {
      duplicate.reset();
      if (auto locked = lock(session, kJournalEditLock); !locked) return locked;
      auto existing = read_journals(session);
      if (!existing) return existing.failure();
      duplicate = first_duplicate(*existing, added);
      if (duplicate) return Unit{};
      for (const auto& journal : added) {
        if (auto taken_over = take_over_removed(session, journal); !taken_over) return taken_over;
      }
      for (const auto& journal : added) {
        auto put = session.run("INSERT INTO journals(short_name, config) VALUES ($1, $2)",
                               {journal.short_name, to_json(journal)});
        if (!put) return std::move(put).failure();
      }
      return purge_removed(session);
    });
    if (!stored) return stored.failure();
    return duplicate;
  }

  Outcome<bool> delete_journal(const std::string& short_name) override {
    bool found = false;
    auto deleted = transaction([&](Session& session) -> Outcome<Unit> {
      if (auto locked = lock(session, kJournalEditLock); !locked) return locked;
      auto keep = session.run(
          "INSERT INTO removed_journals(short_name, config, removed_s) SELECT short_name, config, $1 FROM journals "
          "WHERE short_name = $2 ON CONFLICT (short_name) DO UPDATE SET config = excluded.config, "
          "removed_s = excluded.removed_s",
          {Timestamp::now().seconds, short_name});
      if (!keep) return std::move(keep).failure();
      auto remove = session.run("DELETE FROM journals WHERE short_name = $1", {short_name});
      if (!remove) return std::move(remove).failure();
      found = remove->changed() > 0;
      return purge_removed(session);
    });
    if (!deleted) return deleted.failure();
    return found;
  }

  Outcome<Unit> record_harvest(const std::string& short_name, const std::vector<HarvestedArticle>& articles,
                               const HarvestState& state) override {
    return transaction([&](Session& session) -> Outcome<Unit> {
      for (const auto& article : articles) {
        if (auto stored = upsert_article(session, article); !stored) return stored;
        auto link = session.run("INSERT INTO article_journals(key, journal) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                                {article.key, short_name});
        if (!link) return std::move(link).failure();
      }
      return save_state(session, short_name, state);
    });
  }

  Outcome<HarvestState> harvest_state(const std::string& short_name) override {
    return read_rows(
        "SELECT last_attempt, last_success, etag, last_modified, last_error, failures FROM harvest_state "
        "WHERE journal = $1",
        {short_name}, [](const Rows& rows) { return rows.size() > 0 ? state_of(rows, 0, 0) : HarvestState{}; });
  }

  Outcome<std::vector<HarvestedArticle>> articles(const std::string& short_name, std::size_t limit) override {
    return read_rows(
          "SELECT a.key, l.journal, title, authors, abstract, doi, link, published_s, published_ns, changed_s, "
          "changed_ns FROM articles a JOIN (SELECT key, MIN(journal) AS journal FROM article_journals "
          "WHERE ($1::text = '' OR journal = $1::text) AND journal IN (SELECT short_name FROM journals) "
          "GROUP BY key) l ON l.key = a.key ORDER BY published_s IS NULL, published_s DESC, published_ns DESC, "
          "changed_s DESC, a.key LIMIT $2",
        {short_name, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))}, [](const Rows& rows) {
          std::vector<HarvestedArticle> found;
          for (int row = 0; row < rows.size(); ++row) found.push_back(article_of(rows, row));
          return found;
        });
  }

  Outcome<Timestamp> feed_changed_at(const std::string& feed, const std::string& fingerprint) override {
    Timestamp changed;
    auto recorded = transaction([&](Session& session) -> Outcome<Unit> {
      auto rows = session.run("SELECT fingerprint, modified_s FROM feed_versions WHERE feed = $1", {feed});
      if (!rows) return std::move(rows).failure();
      if (rows->size() > 0 && rows->text(0, 0) == fingerprint) {
        changed = Timestamp{rows->number(0, 1), 0};
        return Unit{};
      }
      // Two processes noticing one change record it once.
      if (auto locked = lock(session, kFeedVersionLock); !locked) return locked;
      rows = session.run("SELECT fingerprint, modified_s FROM feed_versions WHERE feed = $1", {feed});
      if (!rows) return std::move(rows).failure();
      std::optional<std::int64_t> previous;
      if (rows->size() > 0) {
        previous = rows->number(0, 1);
        if (rows->text(0, 0) == fingerprint) {
          changed = Timestamp{*previous, 0};
          return Unit{};
        }
      }
      changed = Timestamp{std::max(Timestamp::now().seconds, previous.value_or(0) + 1), 0};
      auto put = session.run(
          "INSERT INTO feed_versions(feed, fingerprint, modified_s) VALUES ($1, $2, $3) ON CONFLICT (feed) DO UPDATE "
          "SET fingerprint = excluded.fingerprint, modified_s = excluded.modified_s",
          {feed, fingerprint, changed.seconds});
      if (!put) return std::move(put).failure();
      return Unit{};
    });
    if (!recorded) return recorded.failure();
    return changed;
  }

  Outcome<Unit> append_notion_record(const NotionRelayRecord& record) override {
    return transaction([&](Session& session) { return insert_notion_record(session, record); });
  }

  Outcome<std::vector<NotionRelayRecord>> notion_records() override {
    return read_rows("SELECT pushed_at, payload, outcome FROM notion_relay ORDER BY id", {}, [](const Rows& rows) {
      std::vector<NotionRelayRecord> records;
      for (int row = 0; row < rows.size(); ++row) {
        records.push_back({parse_rfc3339(rows.text(row, 0)).value_or(Timestamp{}), rows.text(row, 1), rows.text(row, 2)});
      }
      return records;
    });
  }

  // The lease is judged by the database's clock, so the processes' clocks need not agree.
  Outcome<bool> hold_harvest_lease(const std::string& holder, std::chrono::seconds period) override {
    bool held = false;
    auto taken = transaction([&](Session& session) -> Outcome<Unit> {
      auto rows = session.run(
          "UPDATE harvest_lease SET holder = $1, expires_at = clock_timestamp() + make_interval(secs => $2) "
          "WHERE id = 1 AND (holder = $1 OR holder = '' OR expires_at < clock_timestamp())",
          {holder, static_cast<std::int64_t>(period.count())});
      if (!rows) return std::move(rows).failure();
      held = rows->changed() > 0;
      return Unit{};
    });
    if (!taken) return taken.failure();
    return held;
  }

  void release_harvest_lease(const std::string& holder) override {
    transaction([&](Session& session) -> Outcome<Unit> {
      auto rows = session.run("UPDATE harvest_lease SET holder = '' WHERE id = 1 AND holder = $1", {holder});
      if (!rows) return std::move(rows).failure();
      return Unit{};
    });
  }

  // A session advisory lock on a connection of its own for the harvest's
  // length, apart from the pool that the harvest itself uses: released by
  // the server when this process dies or loses the connection.
  Outcome<Unit> harvest_exclusively(const std::string& short_name, const std::function<void()>& harvest) override {
    auto connection = ConnectionPool::connect(settings_, settings_.statement_timeout);
    if (!connection) return std::move(connection).failure();
    Session session(connection->get());
    auto deadline = std::chrono::steady_clock::now() + kJournalLockPatience;
    for (;;) {
      auto rows = session.run("SELECT pg_try_advisory_lock($1, hashtext($2))", {std::int64_t{kJournalLockSpace}, short_name});
      if (!rows) return std::move(rows).failure();
      if (rows->boolean(0, 0)) break;
      if (std::chrono::steady_clock::now() > deadline) return Failure::of("another process harvests " + short_name);
      std::this_thread::sleep_for(kJournalLockPoll);
    }
    harvest();
    return Unit{};
  }

  // Everything in one transaction, after a check that the database holds nothing yet.
  Outcome<CopyCounts> copy(const StorageSnapshot& rows) {
    CopyCounts counts;
    auto copied = transaction([&](Session& session) -> Outcome<Unit> {
      auto occupied = session.run(
          "SELECT (SELECT count(*) FROM sync_documents) + (SELECT count(*) FROM users) + "
          "(SELECT count(*) FROM journals) + (SELECT count(*) FROM removed_journals) + "
          "(SELECT count(*) FROM articles) + (SELECT count(*) FROM harvest_state) + "
          "(SELECT count(*) FROM notion_relay) + (SELECT count(*) FROM feed_versions)");
      if (!occupied) return std::move(occupied).failure();
      if (occupied->number(0, 0) > 0) {
        return Failure::of("the database holds a companion's data already; a copy goes only into an empty one");
      }
      return copy_rows(session, rows);
    });
    if (!copied) return copied.failure();
    counts.sync_documents = rows.sync_documents.size();
    counts.users = rows.users.size();
    counts.journals = rows.journals.size();
    counts.articles = rows.articles.size();
    counts.harvest_states = rows.harvest_states.size();
    counts.notion_records = rows.notion_records.size();
    return counts;
  }

 private:
  // Runs `work` in one transaction on a pooled connection. A connection
  // that turns out dead before anything was sent on it (the database
  // restarted since it was last used) is replaced, as is every other idle
  // one that died with it; nothing else is retried, so a change is never
  // applied twice.
  Outcome<Unit> transaction(const Work& work) {
    return on_live_connection([&](Session& session) -> Outcome<Unit> {
      auto began = session.execute("BEGIN");
      if (!began) return began;
      auto done = work(session);
      if (done) {
        auto committed = session.execute("COMMIT");
        if (committed) return committed;
        done = std::move(committed).failure();
      }
      if (!session.broken()) session.execute("ROLLBACK");
      return done;
    });
  }

  // One statement that only reads, on its own: no transaction is needed.
  Outcome<Unit> read_alone(const Work& work) {
    return on_live_connection(work);
  }

  // What `extract` makes of the rows of one query.
  template <class Extract>
  auto read_rows(std::string_view sql, std::initializer_list<Value> values, Extract extract)
      -> Outcome<decltype(extract(std::declval<const Rows&>()))> {
    std::optional<decltype(extract(std::declval<const Rows&>()))> found;
    auto read = read_alone([&](Session& session) -> Outcome<Unit> {
      auto rows = session.run(sql, values);
      if (!rows) return std::move(rows).failure();
      found = extract(*rows);
      return Unit{};
    });
    if (!read) return read.failure();
    return std::move(*found);
  }

  // `work`'s first statement fails on a dead connection before anything of
  // it took effect: then it is run again on another.
  Outcome<Unit> on_live_connection(const Work& work) {
    for (std::size_t attempt = 0;; ++attempt) {
      auto lease = pool_.take();
      if (!lease) return std::move(lease).failure();
      Session& session = (*lease)->session;
      auto done = work(session);
      if (!done && session.broken() && session.statements() == 1 && attempt <= settings_.pool_size) continue;
      return done;
    }
  }

  static Outcome<Unit> lock(Session& session, LockKey key) {
    auto locked = session.run("SELECT pg_advisory_xact_lock($1, $2)", {std::int64_t{kLockSpace}, std::int64_t{key}});
    if (!locked) return std::move(locked).failure();
    return Unit{};
  }

  static Outcome<Unit> store_document(Session& session, const std::string& key, const std::string& document) {
    auto put = session.run(
        "INSERT INTO sync_documents(key, document) VALUES ($1, $2::bytea) ON CONFLICT (key) DO UPDATE SET "
        "document = excluded.document",
        {key, document});
    if (!put) return std::move(put).failure();
    return Unit{};
  }

  static Outcome<std::optional<std::string>> read_owner(Session& session, const std::string& key) {
    auto rows = session.run(
        "SELECT name FROM users WHERE name = $1::text UNION ALL SELECT owner FROM sync_owners WHERE key = $1::text "
        "LIMIT 1",
        {key});
    if (!rows) return std::move(rows).failure();
    std::optional<std::string> owner;
    if (rows->size() > 0) owner = rows->text(0, 0);
    return owner;
  }

  static CompanionUser user_of(const Rows& rows, int row) {
    return {rows.text(row, 0), rows.number(row, 2) != 0, rows.text(row, 1), Timestamp{rows.number(row, 3), 0}};
  }

  static HarvestedArticle article_of(const Rows& rows, int row) {
    HarvestedArticle article;
    article.key = rows.text(row, 0);
    article.journal = rows.text(row, 1);
    article.title = rows.text(row, 2);
    article.authors = split_lines(rows.text(row, 3));
    article.abstract = rows.text(row, 4);
    article.doi = rows.text(row, 5);
    article.link = rows.text(row, 6);
    if (!rows.is_null(row, 7)) {
      article.published = Timestamp{rows.number(row, 7), static_cast<std::uint32_t>(rows.number(row, 8))};
    }
    article.changed_at = Timestamp{rows.number(row, 9), static_cast<std::uint32_t>(rows.number(row, 10))};
    return article;
  }

  static HarvestState state_of(const Rows& rows, int row, int first) {
    HarvestState state;
    state.last_attempt = parse_rfc3339(rows.text(row, first));
    state.last_success = parse_rfc3339(rows.text(row, first + 1));
    state.etag = rows.text(row, first + 2);
    state.last_modified = rows.text(row, first + 3);
    state.last_error = rows.text(row, first + 4);
    state.failures = static_cast<int>(rows.number(row, first + 5));
    return state;
  }

  static Outcome<std::vector<JournalConfig>> read_journals(Session& session) {
    auto rows = session.run("SELECT config FROM journals ORDER BY position");
    if (!rows) return std::move(rows).failure();
    std::vector<JournalConfig> journals;
    for (int row = 0; row < rows->size(); ++row) {
      auto journal = journal_from_json(rows->text(row, 0));
      if (!journal) return std::move(journal).failure().context("a stored journal does not read");
      journals.push_back(std::move(journal).value());
    }
    return journals;
  }

  static Outcome<Unit> insert_notion_record(Session& session, const NotionRelayRecord& record) {
    auto put = session.run("INSERT INTO notion_relay(pushed_at, payload, outcome) VALUES ($1, $2, $3)",
                           {to_rfc3339(record.pushed_at), record.payload, record.outcome});
    if (!put) return std::move(put).failure();
    return Unit{};
  }

  static Outcome<Unit> upsert_article(Session& session, const HarvestedArticle& article) {
    const std::string authors = join_lines(article.authors);
    Value published_s = nullptr, published_ns = nullptr;
    if (article.published) {
      published_s = article.published->seconds;
      published_ns = std::int64_t{article.published->nanoseconds};
    }
    auto put = session.run(
        "INSERT INTO articles AS a (key, journal, title, authors, abstract, doi, link, published_s, published_ns, "
        "changed_s, changed_ns) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (key) DO UPDATE SET "
        "title = excluded.title, authors = excluded.authors, abstract = excluded.abstract, "
        "doi = CASE WHEN a.doi = '' THEN excluded.doi ELSE a.doi END, link = excluded.link, "
        "published_s = excluded.published_s, published_ns = excluded.published_ns, "
        "changed_s = excluded.changed_s, changed_ns = excluded.changed_ns "
        "WHERE a.title IS DISTINCT FROM excluded.title OR a.authors IS DISTINCT FROM excluded.authors OR "
        "a.abstract IS DISTINCT FROM excluded.abstract OR (a.doi = '' AND excluded.doi <> '') OR "
        "a.link IS DISTINCT FROM excluded.link OR a.published_s IS DISTINCT FROM excluded.published_s OR "
        "a.published_ns IS DISTINCT FROM excluded.published_ns",
        {article.key, article.journal, article.title, authors, article.abstract, article.doi, article.link,
         published_s, published_ns, article.changed_at.seconds, std::int64_t{article.changed_at.nanoseconds}});
    if (!put) return std::move(put).failure();
    return Unit{};
  }

  static Outcome<Unit> save_state(Session& session, const std::string& short_name, const HarvestState& state) {
    auto save = session.run(
        "INSERT INTO harvest_state(journal, last_attempt, last_success, etag, last_modified, last_error, failures) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (journal) DO UPDATE SET "
        "last_attempt = excluded.last_attempt, last_success = excluded.last_success, etag = excluded.etag, "
        "last_modified = excluded.last_modified, last_error = excluded.last_error, failures = excluded.failures",
        {short_name, stamp_text(state.last_attempt), stamp_text(state.last_success), state.etag, state.last_modified,
         state.last_error, std::int64_t{state.failures}});
    if (!save) return std::move(save).failure();
    return Unit{};
  }

  static Outcome<Unit> take_over_removed(Session& session, const JournalConfig& journal) {
    auto rows = session.run("SELECT config, removed_s FROM removed_journals WHERE short_name = $1", {journal.short_name});
    if (!rows) return std::move(rows).failure();
    std::optional<JournalConfig> removed;
    bool recent = false;
    if (rows->size() > 0) {
      auto config = journal_from_json(rows->text(0, 0));
      removed = config ? std::move(config).value() : JournalConfig{};
      recent = rows->number(0, 1) >= Timestamp::now().seconds - kReAddWindowSeconds;
    }
    auto forget = session.run("DELETE FROM removed_journals WHERE short_name = $1", {journal.short_name});
    if (!forget) return std::move(forget).failure();
    std::vector<const char*> clear;
    if (!recent) clear = {"DELETE FROM article_journals WHERE journal = $1", "DELETE FROM harvest_state WHERE journal = $1"};
    if (recent && !same_source(*removed, journal)) clear = {"DELETE FROM harvest_state WHERE journal = $1"};
    for (const char* sql : clear) {
      auto remove = session.run(sql, {journal.short_name});
      if (!remove) return std::move(remove).failure();
    }
    return Unit{};
  }

  static Outcome<Unit> purge_removed(Session& session) {
    auto expire = session.run("DELETE FROM removed_journals WHERE removed_s < $1",
                              {Timestamp::now().seconds - kReAddWindowSeconds});
    if (!expire) return std::move(expire).failure();
    return session.execute(
        "DELETE FROM article_journals WHERE journal NOT IN (SELECT short_name FROM journals) AND "
        "  journal NOT IN (SELECT short_name FROM removed_journals);"
        "DELETE FROM harvest_state WHERE journal NOT IN (SELECT short_name FROM journals) AND "
        "  journal NOT IN (SELECT short_name FROM removed_journals);"
        "DELETE FROM articles WHERE key NOT IN (SELECT key FROM article_journals);");
  }

  static Outcome<Unit> copy_rows(Session& session, const StorageSnapshot& rows) {
    // Each row of `list` inserted by `sql` with the values `values` gives for it.
    auto insert_all = [&](const auto& list, const char* sql, auto values) -> Outcome<Unit> {
      for (const auto& row : list) {
        if (auto put = values(row, [&](std::initializer_list<Value> of_row) { return session.run(sql, of_row); }); !put) {
          return std::move(put).failure();
        }
      }
      return Unit{};
    };
    using Run = std::function<Outcome<Rows>(std::initializer_list<Value>)>;
    const Outcome<Unit> steps[] = {
        insert_all(rows.sync_owners, "INSERT INTO sync_owners(key, owner) VALUES ($1, $2)",
                   [](const auto& row, const Run& run) { return run({row.key, row.user}); }),
        insert_all(rows.users, "INSERT INTO users(name, token_hash, admin, created_s) VALUES ($1, $2, $3, $4)",
                   [](const auto& user, const Run& run) {
                     return run({user.name, user.token_hash, std::int64_t{user.admin}, user.created_at.seconds});
                   }),
        insert_all(rows.journals, "INSERT INTO journals(short_name, config) VALUES ($1, $2)",
                   [](const auto& journal, const Run& run) { return run({journal.short_name, to_json(journal)}); }),
        insert_all(rows.removed_journals, "INSERT INTO removed_journals(short_name, config, removed_s) VALUES ($1, $2, $3)",
                   [](const auto& row, const Run& run) { return run({row.short_name, row.config, row.removed_s}); }),
        insert_all(rows.article_journals, "INSERT INTO article_journals(key, journal) VALUES ($1, $2)",
                   [](const auto& link, const Run& run) { return run({link.key, link.journal}); }),
        insert_all(rows.feed_versions, "INSERT INTO feed_versions(feed, fingerprint, modified_s) VALUES ($1, $2, $3)",
                   [](const auto& row, const Run& run) { return run({row.feed, row.fingerprint, row.modified_s}); }),
    };
    for (const auto& step : steps) {
      if (!step) return step;
    }
    for (const auto& row : rows.sync_documents) {
      if (auto put = store_document(session, row.key, row.document); !put) return put;
    }
    for (const auto& article : rows.articles) {
      if (auto put = upsert_article(session, article); !put) return put;
    }
    for (const auto& row : rows.harvest_states) {
      if (auto saved = save_state(session, row.journal, row.state); !saved) return saved;
    }
    for (const auto& record : rows.notion_records) {
      if (auto put = insert_notion_record(session, record); !put) return put;
    }
    return Unit{};
  }

  Outcome<Unit> migrate_locked(Session& session) {
    if (auto made = session.execute("CREATE TABLE IF NOT EXISTS lumenor_schema(version INTEGER NOT NULL)"); !made) {
      return std::move(made).failure().context("cannot read the schema version");
    }
    auto rows = session.run("SELECT version FROM lumenor_schema");
    if (!rows) return std::move(rows).failure().context("cannot read the schema version");
    std::int64_t version = rows->size() > 0 ? rows->number(0, 0) : 0;
    if (version > kPostgresSchemaVersion) {
      return Failure::of("the database was made by a newer companion (schema " + std::to_string(version) + ")");
    }
    const std::function<Outcome<Unit>(Session&)> steps[] = {create_first_schema};
    static_assert(std::size(steps) == kPostgresSchemaVersion);
    for (auto next = version; next < kPostgresSchemaVersion; ++next) {
      auto migrated = [&]() -> Outcome<Unit> {
        if (auto began = session.execute("BEGIN"); !began) return began;
        if (auto done = steps[next](session); !done) return done;
        auto noted = session.run(next == 0 ? "INSERT INTO lumenor_schema(version) VALUES ($1)"
                                           : "UPDATE lumenor_schema SET version = $1",
                                 {next + 1});
        if (!noted) return std::move(noted).failure();
        return session.execute("COMMIT");
      }();
      if (!migrated) {
        session.execute("ROLLBACK");
        return std::move(migrated).failure().context("cannot bring the database to schema " + std::to_string(next + 1));
      }
    }
    return Unit{};
  }

  // Schema 1: what the SQLite database holds at its schema 3, with keys and
  // names compared byte by byte as there, and the harvest lease.
  static Outcome<Unit> create_first_schema(Session& session) {
    return session.execute(
        "CREATE TABLE sync_documents(key TEXT COLLATE \"C\" PRIMARY KEY, document BYTEA NOT NULL);"
        "CREATE TABLE sync_owners(key TEXT COLLATE \"C\" PRIMARY KEY, owner TEXT COLLATE \"C\" NOT NULL);"
        "CREATE INDEX sync_owners_by_owner ON sync_owners(owner);"
        "CREATE TABLE users(name TEXT COLLATE \"C\" PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, "
        "  admin BOOLEAN NOT NULL, created_s BIGINT NOT NULL);"
        "CREATE TABLE journals(position BIGSERIAL PRIMARY KEY, short_name TEXT COLLATE \"C\" NOT NULL UNIQUE, "
        "  config TEXT NOT NULL);"
        "CREATE TABLE removed_journals(short_name TEXT COLLATE \"C\" PRIMARY KEY, config TEXT NOT NULL, "
        "  removed_s BIGINT NOT NULL);"
        "CREATE TABLE articles(key TEXT COLLATE \"C\" PRIMARY KEY, journal TEXT COLLATE \"C\" NOT NULL, "
        "  title TEXT NOT NULL, authors TEXT NOT NULL, abstract TEXT NOT NULL, doi TEXT NOT NULL, link TEXT NOT NULL, "
        "  published_s BIGINT, published_ns BIGINT, changed_s BIGINT NOT NULL, changed_ns BIGINT NOT NULL);"
        "CREATE INDEX articles_by_published ON articles(published_s);"
        "CREATE TABLE article_journals(key TEXT COLLATE \"C\" NOT NULL, journal TEXT COLLATE \"C\" NOT NULL, "
        "  PRIMARY KEY(key, journal));"
        "CREATE INDEX article_journals_by_journal ON article_journals(journal, key);"
        "CREATE TABLE harvest_state(journal TEXT COLLATE \"C\" PRIMARY KEY, last_attempt TEXT NOT NULL, "
        "  last_success TEXT NOT NULL, etag TEXT NOT NULL, last_modified TEXT NOT NULL, last_error TEXT NOT NULL, "
        "  failures INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE feed_versions(feed TEXT COLLATE \"C\" PRIMARY KEY, fingerprint TEXT NOT NULL, "
        "  modified_s BIGINT NOT NULL);"
        "CREATE TABLE notion_relay(id BIGSERIAL PRIMARY KEY, pushed_at TEXT NOT NULL, payload TEXT NOT NULL, "
        "  outcome TEXT NOT NULL);"
        "CREATE TABLE harvest_lease(id INTEGER PRIMARY KEY CHECK (id = 1), holder TEXT NOT NULL, "
        "  expires_at TIMESTAMPTZ NOT NULL);"
        "INSERT INTO harvest_lease(id, holder, expires_at) VALUES (1, '', clock_timestamp());");
  }

  PostgresSettings settings_;
  ConnectionPool pool_;
};

}  // namespace

bool is_postgres_url(std::string_view url) { return url.starts_with("postgresql://") || url.starts_with("postgres://"); }

std::string redact_password(std::string_view url) {
  std::string shown(url);
  auto spans = password_spans(url);
  // From the last, so that the earlier positions still hold.
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) shown.replace(span->first, span->second, "***");
  return shown;
}

Outcome<std::unique_ptr<Storage>> open_postgres_storage(const PostgresSettings& settings) {
  auto storage = std::make_unique<PostgresStorage>(settings);
  if (auto migrated = storage->migrate(); !migrated) return std::move(migrated).failure();
  return std::unique_ptr<Storage>(std::move(storage));
}

std::string CopyCounts::sentence() const {
  return std::to_string(sync_documents) + " sync documents, " + std::to_string(users) + " users, " +
         std::to_string(journals) + " journals, " + std::to_string(articles) + " articles, " +
         std::to_string(harvest_states) + " harvest states, " + std::to_string(notion_records) + " Notion records";
}

Outcome<CopyCounts> copy_to_postgres(const StorageSnapshot& snapshot, const PostgresSettings& settings) {
  PostgresStorage storage(settings);
  if (auto migrated = storage.migrate(); !migrated) return std::move(migrated).failure();
  return storage.copy(snapshot);
}

}  // namespace lumenor::companion
