/*
 * Keeps the papers seen in feeds in an SQLite file, with their marks and a full-text index, and
 * works on that file from a thread of its own. Calls such as record() and search() queue a task;
 * run() takes the tasks in order and gives each the one Connection. Results go back through the
 * answers channel, followed by a wake call. Articles that share an id or a key are stored as one
 * paper, and its sightings tell under which feeds and ids it came. SQL runs inside
 * Connection::write() or read(), which catch an SqlError and decide whether to drop the work, stop
 * writing or give up the library.
 */
#include "app/library.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "models/paper_identity.h"

namespace lumenor {

// Nothing means no limit, and prune() then posts no task. Ninety days are 7,776,000 seconds.
std::optional<std::int64_t> retention_seconds(Retention retention) {
  constexpr std::int64_t kDay = 24 * 60 * 60;
  switch (retention) {
    case Retention::Forever:
      return std::nullopt;
    case Retention::OneYear:
      return 365 * kDay;
    case Retention::NinetyDays:
      return 90 * kDay;
  }
  return std::nullopt;
}

namespace {

// A fixed ASCII set, independent of the locale, so that no byte of a multi-byte UTF-8 character is
// taken for a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A word the tokenizer would index something of: a letter or digit, or any
// character beyond ASCII. "-" or "*" alone would be an empty phrase.
bool has_token_character(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the first test without
    // the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
  });
}

}  // namespace

// Turns typed text into an FTS5 query that needs all of its parts, since strings set side by side
// are joined by AND. Typing graph "neural net" lea gives "graph" "neural net" "lea"*, where the
// last word also matches as a prefix because it may still be unfinished. Text with nothing to
// search for gives an empty query, which search() does not run.
std::string library_match_query(std::string_view typed) {
  struct Part {
    std::string text;
    bool phrase;
  };
  std::vector<Part> parts;
  std::size_t at = 0;
  while (at < typed.size()) {
    if (is_space(typed[at])) {
      ++at;
      continue;
    }
    if (typed[at] == '"') {
      const std::size_t close = typed.find('"', at + 1);
      if (close == std::string_view::npos) {
        ++at;  // a stray quote is no syntax
        continue;
      }
      std::string_view inner = typed.substr(at + 1, close - at - 1);
      // Quoted text is remembered as a phrase, because a closed quote is finished and gets no
      // prefix star even at the end.
      if (has_token_character(inner)) parts.push_back({std::string(inner), true});
      at = close + 1;
      continue;
    }
    std::size_t end = at;
    while (end < typed.size() && !is_space(typed[end]) && typed[end] != '"') ++end;
    std::string_view word = typed.substr(at, end - at);
    if (has_token_character(word)) parts.push_back({std::string(word), false});
    at = end;
  }
  std::string query;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!query.empty()) query += ' ';
    // Inside a string the tokenizer splits the text as it split the
    // documents; no character of it is syntax.
    query += '"' + parts[i].text + '"';
    // A single character as a prefix would match a good part of the index.
    if (i + 1 == parts.size() && !parts[i].phrase && parts[i].text.size() > 1) query += '*';
  }
  return query;
}

// ---- SQLite, in RAII handles. A failed step throws SqlError, which the task
// runner catches on the library's thread: it never leaves this file.

namespace {

// The code is the extended one; is_damage() and failed() reduce it to its low byte before
// comparing.
struct SqlError {
  int code;
  std::string message;
};

// Owns one prepared statement. Parameters are numbered from 1 and columns from 0, as in SQLite. If
// preparing fails the constructor throws, and SQLite has then left no statement to finalize.
struct Statement {
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary may be bound.
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  // The article's date in seconds, or null for an undated one.
  Statement& bind(int index, const std::optional<Timestamp>& time) {
    if (!time) {
      check(sqlite3_bind_null(statement_, index));
      return *this;
    }
    return bind(index, time->seconds);
  }
  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
  }
  // For statements whose rows do not matter. It leaves the statement reset and unbound, ready for
  // the next set of values in a loop.
  void run() {
    while (step()) {
    }
    reset();
  }
  // SQLite refuses to bind to a statement that is in the middle of its rows, and a reset alone
  // would keep the old values bound.
  void reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    // The text is asked for before its length, the order SQLite requires, and copied because the
    // pointer ends with the next step or reset. Null reads as an empty string.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() { throw SqlError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied into the error before its buffer is freed.
    SqlError failure{sqlite3_extended_errcode(db), error != nullptr ? error : sqlite3_errmsg(db)};
    sqlite3_free(error);
    throw failure;
  }
}

// Statements prepared once per connection and reused: preparing one costs
// more than running most of them.
class StatementCache {
 public:
  // The statement of `sql`, reset and with no bindings.
  Statement& get(sqlite3* db, const char* sql) {
    // The statement is held by pointer, so references handed out stay valid while the map grows.
    // The same SQL gives the same statement, so a caller must not ask for it again while still
    // reading its rows.
    std::unique_ptr<Statement>& slot = statements_[sql];
    if (slot) {
      slot->reset();
    } else {
      slot = std::make_unique<Statement>(db, sql);
    }
    return *slot;
  }
  // A statement left mid-way would hold its read open past the task.
  void reset_all() {
    for (auto& [sql, statement] : statements_) statement->reset();
  }
  void clear() { statements_.clear(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

// Gives 0 when the query has no row.
std::int64_t single_integer(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  return statement.step() ? statement.integer(0) : 0;
}

// Each step brings the schema from the version before it to its own.
constexpr const char* kMigrations[] = {
    // 1: papers, the keys and copies they are known by, and the full-text index.
    R"sql(
CREATE TABLE papers(
  paper_id INTEGER PRIMARY KEY,
  entry_json TEXT NOT NULL,
  published INTEGER,
  first_seen INTEGER NOT NULL,
  last_present INTEGER NOT NULL,
  starred INTEGER NOT NULL DEFAULT 0,
  read INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  pushed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX papers_by_last_present ON papers(last_present);
CREATE INDEX papers_kept ON papers(paper_id) WHERE starred OR read OR note <> '' OR pushed;
CREATE TABLE paper_keys(
  key TEXT PRIMARY KEY,
  paper_id INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX paper_keys_by_paper ON paper_keys(paper_id);
CREATE TABLE sightings(
  feed_url TEXT NOT NULL,
  article_id TEXT NOT NULL,
  paper_id INTEGER NOT NULL,
  first_seen INTEGER NOT NULL,
  last_present INTEGER NOT NULL,
  PRIMARY KEY(feed_url, article_id)) WITHOUT ROWID;
CREATE INDEX sightings_by_article ON sightings(article_id);
CREATE INDEX sightings_by_paper ON sightings(paper_id);
CREATE INDEX papers_by_published ON papers(published);
CREATE TABLE settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL) WITHOUT ROWID;
CREATE VIRTUAL TABLE library_search USING fts5(title, authors, summary, note,
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
)sql",
    // 2: the full-text index keeps only two-character prefixes: a second
    // prefix index nearly doubled the cost of recording an answer, and
    // longer prefixes are read from the terms themselves.
    R"sql(
CREATE VIRTUAL TABLE library_search_v2 USING fts5(title, authors, summary, note,
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2');
INSERT INTO library_search_v2(rowid, title, authors, summary, note)
  SELECT rowid, title, authors, summary, note FROM library_search;
DROP TABLE library_search;
ALTER TABLE library_search_v2 RENAME TO library_search;
)sql",
};
// Adding a migration without raising the schema version, or the reverse, does not compile.
static_assert(std::size(kMigrations) == kLibrarySchemaVersion);

// In the column order of library_search, since search() uses a column's number as the index here.
constexpr const char* kColumnNames[] = {"title", "authors", "summary", "note"};
// The newest matches a library search ranks.
constexpr std::int64_t kRankedMatches = 500;

// An extended code carries its primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xff is 11, SQLITE_CORRUPT.
bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string file_name(const std::filesystem::path& file) { return file.filename().string(); }

// The damaged file's new name beside it, which no later start reuses.
std::filesystem::path damaged_name(const std::filesystem::path& file) {
  // Cut to whole seconds. Colons are not allowed in file names on Windows, so a time such as
  // 12:30:05 is written 12-30-05.
  const std::string stamp = to_rfc3339(Timestamp::from_unix(Timestamp::now().seconds));
  std::string suffix;
  for (char c : stamp) suffix += (c == ':') ? '-' : c;
  return file.parent_path() / (file_name(file) + ".damaged-" + suffix);
}

}  // namespace

// The state of the library's thread. It lives on the stack of run(), and tasks get it as an
// argument, so nothing in it needs the mutex. `answers` and `wake` point into the Library, which
// joins the thread before its members go.
struct Library::Connection {
  sqlite3* db = nullptr;
  std::filesystem::path file;
  const Sender<LibraryAnswer>* answers = nullptr;
  const std::function<void()>* wake = nullptr;
  bool unavailable = false;
  bool writes_stopped = false;
  // The marks last applied; papers follow changes from these.
  std::shared_ptr<const AppState> marks;
  StatementCache statements;

  ~Connection() { close(); }

  Statement& prepared(const char* sql) { return statements.get(db, sql); }

  void close() {
    // Statements are finalized first, because a connection closed with statements left stays open
    // until the last one goes.
    statements.clear();
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
  }

  void answer(LibraryAnswer item) const {
    // The wake call comes after the send, so a woken receiver finds the answer waiting. An empty
    // wake function is allowed.
    if (answers->send(std::move(item)) && *wake) (*wake)();
  }

  // Says once why the library is gone; a damaged file is moved aside so that
  // the next start begins a new one and the old one stays for rescue.
  void give_up(const SqlError& error) {
    if (unavailable) return;
    unavailable = true;
    // Closed before the file is renamed, so that SQLite no longer has it open. From here on
    // write() and read() do nothing.
    close();
    std::string message = "Library unavailable: " + error.message;
    if (is_damage(error.code)) {
      const std::filesystem::path aside = damaged_name(file);
      std::error_code failed;
      std::filesystem::rename(file, aside, failed);
      if (!failed) {
        // The write-ahead log can hold commits that are not in the main file yet. It keeps its
        // suffix on the new name, which is how SQLite finds it again.
        for (const char* companion : {"-wal", "-shm"}) {
          std::filesystem::path side = file;
          side += companion;
          std::error_code ignored;
          if (std::filesystem::exists(side, ignored)) {
            std::filesystem::path moved = aside;
            moved += companion;
            std::filesystem::rename(side, moved, ignored);
          }
        }
        message = "Library unavailable: " + file_name(file) + " is damaged (" + error.message + "); it is kept as " +
                  file_name(aside) + ".";
      }
    }
    answer(library_answer::Unavailable{std::move(message)});
  }

  void open() {
    // Even a failed open usually leaves a handle, which carries the reason and has to be closed;
    // only when memory ran out is it null. give_up() handles both.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      give_up(SqlError{db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_CANTOPEN,
                       db != nullptr ? sqlite3_errmsg(db) : "out of memory"});
      return;
    }
    sqlite3_extended_result_codes(db, 1);
    // Waits up to five seconds for another program's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // Reading the version is the first read of the file: a file that is no
    // database fails here.
    const std::int64_t version = single_integer(db, "PRAGMA user_version");
    if (version < 0) throw SqlError{SQLITE_ERROR, file_name(file) + " has an unknown schema version."};
    // A file with a newer schema is left where it is and untouched. It is no damage, so this does
    // not go through give_up().
    if (version > kLibrarySchemaVersion) {
      unavailable = true;
      close();
      answer(library_answer::Unavailable{"Library unavailable: " + file_name(file) +
                                         " was written by a newer version of Lumenor (schema " +
                                         std::to_string(version) + "; this one reads up to " +
                                         std::to_string(kLibrarySchemaVersion) + ")."});
      return;
    }
    // SQLite opens a write-protected file read-only without reporting an error, so this has to be
    // asked.
    if (sqlite3_db_readonly(db, "main") == 1) throw SqlError{SQLITE_READONLY, file_name(file) + " is read-only."};
    {
      Statement mode(db, "PRAGMA journal_mode=WAL");
      if (!mode.step() || mode.text(0) != "wal") throw SqlError{SQLITE_CANTOPEN, "cannot use write-ahead logging"};
    }
    // Every acknowledged commit is on disk before the next task runs.
    exec(db, "PRAGMA synchronous=FULL");
    migrate(version);
  }

  // A new file has version 0 and runs through every step; one at version 1 runs only the second.
  // Steps and version number are committed together, so an interruption leaves the file at its old
  // version with its old tables.
  void migrate(std::int64_t version) {
    if (version == kLibrarySchemaVersion) return;
    exec(db, "BEGIN IMMEDIATE");
    try {
      for (auto step = version; step < kLibrarySchemaVersion; ++step) exec(db, kMigrations[step]);
      exec(db, ("PRAGMA user_version=" + std::to_string(kLibrarySchemaVersion)).c_str());
      exec(db, "COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // Runs `body` inside one transaction; a failure rolls it back and stops
  // what the failure calls for.
  // True when it was committed.
  template <class Body>
  bool write(Body body) {
    // After a full disk only writes are refused; reads go on.
    if (unavailable || writes_stopped) return false;
    try {
      // Takes the write lock at the start, so a busy file shows up before `body` has done any
      // work.
      exec(db, "BEGIN IMMEDIATE");
      try {
        body();
        exec(db, "COMMIT");
        return true;
      } catch (...) {
        // Called directly and not through exec(), so that a failing rollback cannot hide the error
        // that caused it.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    } catch (const SqlError& error) {
      failed(error);
    }
    return false;
  }

  template <class Body>
  void read(Body body) {
    // Opens no transaction of its own. An error leaves `body` at once, so an answer sent as its
    // last step is not sent at all.
    if (unavailable) return;
    try {
      body();
    } catch (const SqlError& error) {
      failed(error);
    }
  }

  void failed(const SqlError& error) {
    // Another program held the file past the wait: this piece of work is
    // dropped, the library stays.
    if ((error.code & 0xff) == SQLITE_BUSY) return;
    if ((error.code & 0xff) == SQLITE_FULL) {
      // Reported once, although tasks already waiting would fail the same way.
      if (!writes_stopped) {
        writes_stopped = true;
        answer(library_answer::WritesStopped{"Library writes stopped: the disk is full."});
      }
      return;
    }
    // Any other error, damage included, ends the use of the library until the next start.
    give_up(error);
  }
};

namespace {

struct IndexedText {
  std::string title;
  std::string authors;
  std::string summary;
};

// Every author the article names, else its author line.
IndexedText indexed_text(const EntryView& entry) {
  std::string authors;
  for (const std::string& name : entry.authors) authors += (authors.empty() ? "" : "; ") + name;
  return {entry.title, authors.empty() ? entry.author : authors, entry.summary};
}

using Connection = Library::Connection;

// Puts the paper's text in the full-text index; `replace` drops what it had first.
void reindex(Connection& connection, std::int64_t paper, const IndexedText& text, std::string_view note,
             bool replace = true) {
  // A row of the index has the paper's id as its rowid, which is how search() gets from a match
  // back to the paper.
  if (replace) connection.prepared("DELETE FROM library_search WHERE rowid = ?1").bind(1, paper).run();
  connection.prepared("INSERT INTO library_search(rowid, title, authors, summary, note) VALUES(?1, ?2, ?3, ?4, ?5)")
      .bind(1, paper)
      .bind(2, text.title)
      .bind(3, text.authors)
      .bind(4, text.summary)
      .bind(5, note)
      .run();
}

// Nothing when the stored text cannot be read; callers then pass over that paper instead of
// failing the task.
std::optional<EntryView> entry_from_json(const std::string& json) {
  auto entry = from_json<EntryView>(json);
  if (!entry) return std::nullopt;
  return std::move(entry).value();
}

// The paper's marks recomputed from the marks of every id it came under.
void apply_marks(Connection& connection, std::int64_t paper, const AppState& marks) {
  // Oldest sighting first, which settles the note when several ids have one. If id A was seen
  // first and is starred, and id B came later with a note, the paper is starred and has B's note;
  // a note on A would win over it.
  Statement& ids =
      connection.prepared("SELECT article_id FROM sightings WHERE paper_id = ?1 ORDER BY first_seen, feed_url, article_id");
  bool starred = false;
  bool read = false;
  std::string note;
  ids.bind(1, paper);
  while (ids.step()) {
    const std::string id = ids.text(0);
    starred = starred || marks.starred_ids.contains(id);
    read = read || marks.read_ids.contains(id);
    if (note.empty()) {
      auto found = marks.notes.find(id);
      if (found != marks.notes.end()) note = found->second;
    }
  }
  ids.reset();
  Statement& current = connection.prepared("SELECT starred, read, note, entry_json FROM papers WHERE paper_id = ?1");
  current.bind(1, paper);
  if (!current.step()) return;
  const bool note_changed = current.text(2) != note;
  // Rows are written only for a real change, which matters when sync_marks() looks at every marked
  // paper.
  if (current.integer(0) == starred && current.integer(1) == read && !note_changed) return;
  // Copied before the reset, which ends the row it is read from.
  const std::string json = current.text(3);
  current.reset();
  connection.prepared("UPDATE papers SET starred = ?2, read = ?3, note = ?4 WHERE paper_id = ?1")
      .bind(1, paper)
      .bind(2, std::int64_t{starred})
      .bind(3, std::int64_t{read})
      .bind(4, note)
      .run();
  // Stars and read marks are not in the full-text index, so only a changed note has to be indexed
  // again.
  if (note_changed) {
    if (auto entry = entry_from_json(json)) reindex(connection, paper, indexed_text(*entry), note);
  }
}

bool has_marks(const AppState& marks, const std::string& id) {
  return marks.read_ids.contains(id) || marks.starred_ids.contains(id) || marks.notes.contains(id);
}

// Ids whose marks differ between the two.
void changed_ids(const IdSet& before, const IdSet& after, std::set<std::string>& into) {
  // Both sets have to iterate in the same sorted order for this. Between {a, b} and {b, c} it adds
  // a and c; `into` keeps what earlier calls put there.
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::inserter(into, into.end()));
}

// One id can lead to several papers, and an id without a sighting adds none.
void papers_of(Connection& connection, const std::set<std::string>& ids, std::set<std::int64_t>& into) {
  Statement& papers = connection.prepared("SELECT paper_id FROM sightings WHERE article_id = ?1");
  for (const std::string& id : ids) {
    papers.bind(1, id);
    while (papers.step()) into.insert(papers.integer(0));
    // Needed before the next id can be bound.
    papers.reset();
  }
}

// Stores articles for one write(). Its statements are references into the connection's cache, so
// it must not outlive the transaction body that creates it: a failure can end in close(), which
// empties that cache.
struct Recorder {
  Connection& connection;
  // Whether an article was new or its fields changed.
  bool changed = false;
  Statement& sighting = connection.prepared("SELECT paper_id FROM sightings WHERE feed_url = ?1 AND article_id = ?2");
  Statement& any_sighting = connection.prepared("SELECT paper_id FROM sightings WHERE article_id = ?1 LIMIT 1");
  Statement& by_key = connection.prepared("SELECT paper_id FROM paper_keys WHERE key = ?1");
  Statement& insert_paper =
      connection.prepared("INSERT INTO papers(entry_json, published, first_seen, last_present) VALUES(?1, ?2, ?3, ?3)");
  Statement& update_fields =
      connection.prepared("UPDATE papers SET entry_json = ?2, published = ?3, last_present = max(last_present, ?4) "
                          "WHERE paper_id = ?1 AND entry_json IS NOT ?2");
  Statement& touch = connection.prepared("UPDATE papers SET last_present = max(last_present, ?2) WHERE paper_id = ?1");
  Statement& note_of = connection.prepared("SELECT note FROM papers WHERE paper_id = ?1");
  Statement& insert_key = connection.prepared("INSERT OR IGNORE INTO paper_keys(key, paper_id) VALUES(?1, ?2)");
  Statement& upsert_sighting =
      connection.prepared("INSERT INTO sightings(feed_url, article_id, paper_id, first_seen, last_present) "
                          "VALUES(?1, ?2, ?3, ?4, ?4) ON CONFLICT(feed_url, article_id) DO UPDATE SET "
                          "paper_id = excluded.paper_id, last_present = max(last_present, excluded.last_present)");

  // Resets the statement before returning, so that the next find() can bind it again.
  std::optional<std::int64_t> first(Statement& query) {
    std::optional<std::int64_t> found;
    if (query.step()) found = query.integer(0);
    query.reset();
    return found;
  }

  // Goes from the surest match to the loosest: the same id in the same feed, the same id in any
  // feed, then the first key already known. Nothing means the paper is new.
  std::optional<std::int64_t> find(const std::string& url, const EntryView& entry,
                                   const std::vector<std::string>& keys) {
    sighting.bind(1, url).bind(2, entry.id);
    if (auto found = first(sighting)) return found;
    any_sighting.bind(1, entry.id);
    if (auto found = first(any_sighting)) return found;
    for (const std::string& key : keys) {
      by_key.bind(1, key);
      if (auto found = first(by_key)) return found;
    }
    return std::nullopt;
  }

  // The paper the article belongs to, created or updated.
  std::int64_t record(const std::string& url, const EntryView& entry, std::int64_t seen) {
    std::vector<std::string> keys = paper_keys(entry);
    const std::string json = to_json(entry, Layout::Compact);
    const std::optional<Timestamp>& published = entry.published;
    std::int64_t paper = 0;
    // A known paper takes over the fields of the copy at hand. Its last_present only moves
    // forward, so a document recorded late does not make it look older.
    if (auto found = find(url, entry, keys)) {
      paper = *found;
      update_fields.bind(1, paper).bind(2, json).bind(3, published).bind(4, seen).run();
      // The update skips a row whose JSON is already the same, so 0 changes mean nothing but the
      // time is left to store. The count belongs to the latest write, so no other may run in
      // between.
      if (sqlite3_changes(connection.db) > 0) {
        changed = true;
        note_of.bind(1, paper);
        // The index row is replaced as a whole, so the note has to be read and put back with the
        // new text.
        const std::string note = note_of.step() ? note_of.text(0) : std::string();
        note_of.reset();
        reindex(connection, paper, indexed_text(entry), note);
      } else {
        touch.bind(1, paper).bind(2, seen).run();
      }
    } else {
      insert_paper.bind(1, json).bind(2, published).bind(3, seen).run();
      paper = sqlite3_last_insert_rowid(connection.db);
      changed = true;
      // A new paper has no index row to delete and no note yet; record() in Library applies its
      // marks afterwards.
      reindex(connection, paper, indexed_text(entry), "", false);
    }
    // A key that already leads to a paper stays with that paper.
    for (const std::string& key : keys) insert_key.bind(1, key).bind(2, paper).run();
    // Written after the paper, whose id it needs. A repeated sighting keeps its first_seen and
    // takes the later last_present.
    upsert_sighting.bind(1, url).bind(2, entry.id).bind(3, paper).bind(4, seen).run();
    return paper;
  }
};

}  // namespace

// Returns without waiting for the file. A library that cannot be opened is reported as an
// Unavailable answer, not by an exception.
Library::Library(std::filesystem::path file, std::function<void()> wake, std::function<Timestamp()> clock)
    : file_(std::move(file)), wake_(std::move(wake)), clock_(std::move(clock)) {
  auto [tx, rx] = make_channel<LibraryAnswer>();
  answers_tx_ = std::move(tx);
  answers_rx_ = std::move(rx);
  // Opening is the first task, so that flush() waits for it too.
  post([](Connection& connection) {
    // Opening is not run through write() or read(), so it has to catch SqlError itself; any such
    // error here gives the library up.
    try {
      connection.open();
    } catch (const SqlError& error) {
      connection.give_up(error);
    }
  });
  // Started last, once the channel and the first task are in place for it.
  thread_ = std::thread([this] { run(); });
}

// Tasks already queued are still run before the thread ends, so work posted earlier is not lost
// but can delay the destructor.
Library::~Library() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Library::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back({std::move(task), false});
  }
  // The worker and callers of flush() wait on the same condition, so waking just one could wake
  // the wrong one.
  changed_.notify_all();
}

// Waits until no task is queued or running, tasks posted meanwhile included. Called from a task it
// would wait for itself for ever.
void Library::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
}

void Library::run() {
  Connection connection;
  connection.file = file_;
  connection.answers = &answers_tx_;
  connection.wake = &wake_;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) break;  // stopping, and nothing is left
    Task task = std::move(tasks_.front().task);
    tasks_.pop_front();
    // The task has left the queue but is not done; without this count flush() would return too
    // early.
    ++running_;
    // Unlocked while the task runs, so that callers can go on posting.
    lock.unlock();
    task(connection);
    connection.statements.reset_all();
    lock.lock();
    --running_;
    // Lets flush() look again.
    changed_.notify_all();
  }
}

// Stores all documents in one transaction: either every one of them is kept or none.
void Library::record(std::vector<SeenDocument> documents) {
  post([documents = std::move(documents)](Connection& connection) {
    bool changed = false;
    const bool committed = connection.write([&] {
      Recorder recorder{connection};
      std::set<std::int64_t> marked;
      for (const SeenDocument& document : documents) {
        for (const EntryView& entry : document.entries) {
          const std::int64_t paper = recorder.record(document.url, entry, document.seen_at.seconds);
          // An article can carry marks before the library knows it. Until the first sync_marks()
          // there is nothing to compare with, and that call catches up on what was recorded
          // before.
          if (connection.marks && has_marks(*connection.marks, entry.id)) marked.insert(paper);
        }
      }
      // Done after all articles are in, because apply_marks() reads the sightings; a paper found
      // in several documents is worked out once.
      for (std::int64_t paper : marked) apply_marks(connection, paper, *connection.marks);
      changed = recorder.changed;
    });
    // Sent only when a paper was new or its fields changed; articles that were merely seen again
    // send nothing.
    if (committed && changed) connection.answer(library_answer::Recorded{});
  });
}

// Brings the papers in line with the given marks. The first call goes over every marked paper and
// every marked id; later ones look only at the ids whose marks differ from the previous call, so
// their cost follows the size of the change.
void Library::sync_marks(std::shared_ptr<const AppState> marks) {
  post([marks = std::move(marks)](Connection& connection) {
    connection.write([&] {
      std::set<std::int64_t> papers;
      std::set<std::string> ids;
      if (connection.marks) {
        const AppState& before = *connection.marks;
        changed_ids(before.read_ids, marks->read_ids, ids);
        changed_ids(before.starred_ids, marks->starred_ids, ids);
        // This loop finds notes that were changed or taken away; the next one finds those that are
        // new.
        for (const auto& [id, note] : before.notes) {
          auto now = marks->notes.find(id);
          if (now == marks->notes.end() || now->second != note) ids.insert(id);
        }
        for (const auto& [id, note] : marks->notes) {
          if (!before.notes.contains(id)) ids.insert(id);
        }
      } else {
        // The file may hold marks that were changed since by another version: every marked paper is looked at.
        Statement marked(connection.db, "SELECT paper_id FROM papers WHERE starred OR read OR note <> ''");
        while (marked.step()) papers.insert(marked.integer(0));
        // The query finds papers marked in the file, some of which may have lost their marks;
        // these ids find the papers that should have marks now.
        ids.insert(marks->read_ids.begin(), marks->read_ids.end());
        ids.insert(marks->starred_ids.begin(), marks->starred_ids.end());
        for (const auto& [id, note] : marks->notes) ids.insert(id);
      }
      papers_of(connection, ids, papers);
      for (std::int64_t paper : papers) apply_marks(connection, paper, *marks);
    });
    // Applied or not, later records compare with these.
    connection.marks = marks;
  });
}

// Keeps the papers from being pruned. No statement here sets `pushed` back to 0, and ids without a
// sighting change nothing.
void Library::mark_pushed(std::vector<std::string> article_ids) {
  post([ids = std::move(article_ids)](Connection& connection) {
    connection.write([&] {
      Statement push(connection.db,
                     "UPDATE papers SET pushed = 1 WHERE paper_id IN (SELECT paper_id FROM sightings WHERE article_id = ?1)");
      for (const std::string& id : ids) push.bind(1, id).run();
    });
  });
}

// Deletes papers last seen before the retention time, unless they are starred, have a note or were
// pushed. Being read does not protect a paper.
void Library::prune(Retention retention) {
  const auto seconds = retention_seconds(retention);
  if (!seconds) return;
  post([this, seconds = *seconds](Connection& connection) {
    // The clock is asked when the task runs, not when it is posted. At second 10,000,000 with
    // ninety days the cutoff is 2,224,000; a paper last present exactly then is kept.
    const std::int64_t cutoff = clock_().seconds - seconds;
    connection.write([&] {
      // The ids are gathered once so that the four deletes below agree on them. The table is
      // temporary and private to this connection.
      exec(connection.db, "CREATE TEMP TABLE IF NOT EXISTS pruned(paper_id INTEGER PRIMARY KEY)");
      exec(connection.db, "DELETE FROM pruned");
      // Prepared only now, because SQLite looks up table names while preparing and `pruned` may
      // just have been created.
      Statement gather(connection.db,
                       "INSERT INTO pruned SELECT paper_id FROM papers WHERE last_present < ?1 "
                       "AND NOT starred AND note = '' AND NOT pushed");
      gather.bind(1, cutoff).run();
      exec(connection.db, "DELETE FROM library_search WHERE rowid IN (SELECT paper_id FROM pruned)");
      exec(connection.db, "DELETE FROM sightings WHERE paper_id IN (SELECT paper_id FROM pruned)");
      exec(connection.db, "DELETE FROM paper_keys WHERE paper_id IN (SELECT paper_id FROM pruned)");
      exec(connection.db, "DELETE FROM papers WHERE paper_id IN (SELECT paper_id FROM pruned)");
      exec(connection.db, "DELETE FROM pruned");
    });
  });
}

// Stores the choice as its label, which load_kept() compares with the same list, so changing a
// label loses the stored choice. Pruning by the new limit follows as a task of its own.
void Library::set_retention(Retention retention) {
  post([retention](Connection& connection) {
    connection.write([&] {
      Statement store(connection.db, "INSERT OR REPLACE INTO settings(key, value) VALUES('retention', ?1)");
      store.bind(1, kRetentionLabels[static_cast<std::size_t>(retention)]).run();
    });
  });
  prune(retention);
}

// Sends the marked and pushed papers with the stored retention. A paper seen in two feeds comes as
// two copies, one for each sighting.
void Library::load_kept() {
  post([](Connection& connection) {
    connection.read([&] {
      library_answer::KeptLoaded kept;
      Statement copies(connection.db,
                       "SELECT s.feed_url, s.article_id, p.entry_json, p.pushed FROM papers p "
                       "JOIN sightings s ON s.paper_id = p.paper_id "
                       "WHERE p.starred OR p.read OR p.note <> '' OR p.pushed ORDER BY p.paper_id");
      while (copies.step()) {
        auto entry = entry_from_json(copies.text(2));
        if (!entry) continue;
        // The stored JSON has the id of the copy written last, so each copy gets back the id it
        // has in its own feed.
        entry->id = copies.text(1);
        if (copies.integer(3) != 0) kept.pushed_ids.insert(entry->id);
        kept.copies.push_back(LibraryCopy{copies.text(0), EntryRef(std::move(*entry))});
      }
      Statement setting(connection.db, "SELECT value FROM settings WHERE key = 'retention'");
      if (setting.step()) {
        const std::string value = setting.text(0);
        for (std::size_t i = 0; i < std::size(kRetentionLabels); ++i) {
          // A label that matches none leaves the answer's retention at its initial value.
          if (value == kRetentionLabels[i]) kept.retention = static_cast<Retention>(i);
        }
      }
      connection.answer(std::move(kept));
    });
  });
}

// Sends up to `limit` stored articles for each URL, so three URLs with a limit of 50 give at most
// 150. The newest come first and undated ones last, because "IS NULL" sorts as 0 before 1.
void Library::load_history(std::vector<std::string> urls, std::size_t limit) {
  post([urls = std::move(urls), limit](Connection& connection) {
    connection.read([&] {
      library_answer::HistoryLoaded history;
      Statement copies(connection.db,
                       "SELECT s.article_id, p.entry_json FROM sightings s JOIN papers p ON p.paper_id = s.paper_id "
                       "WHERE s.feed_url = ?1 ORDER BY p.published IS NULL, p.published DESC LIMIT ?2");
      for (const std::string& url : urls) {
        copies.bind(1, url).bind(2, static_cast<std::int64_t>(limit));
        while (copies.step()) {
          auto entry = entry_from_json(copies.text(1));
          if (!entry) continue;
          entry->id = copies.text(0);
          history.copies.push_back(LibraryCopy{url, EntryRef(std::move(*entry))});
        }
        copies.reset();
      }
      connection.answer(std::move(history));
    });
  });
}

// Sends its answer even when nothing was typed or the library is unavailable, then without hits.
// The generation goes back unchanged, so the receiver can tell which request is answered.
void Library::search(std::string typed, std::uint64_t generation, std::size_t limit) {
  Task task = [typed = std::move(typed), generation, limit](Connection& connection) {
    library_answer::Searched searched{generation, {}};
    const std::string query = library_match_query(typed);
    if (!query.empty()) {
      connection.read([&] {
        // Ranking every match of a word that most articles have would cost
        // hundreds of milliseconds at 200,000 articles: only the newest
        // matches are ranked, which a more specific query narrows anyway.
        // One pass over the newest matches gives their scores and excerpts;
        // the outer query orders them.
        Statement& hits = connection.prepared(
            "SELECT paper_id, entry_json, title_hit, authors_hit, summary_hit, note_hit, excerpt FROM ("
            "SELECT p.paper_id AS paper_id, p.entry_json AS entry_json, p.published AS published, "
            "bm25(library_search, 10.0, 5.0, 1.0, 5.0) AS score, "
            "snippet(library_search, 0, char(1), char(2), '', 1) AS title_hit, "
            "snippet(library_search, 1, char(1), char(2), '', 1) AS authors_hit, "
            "snippet(library_search, 2, char(1), char(2), '', 1) AS summary_hit, "
            "snippet(library_search, 3, char(1), char(2), '', 1) AS note_hit, "
            "snippet(library_search, -1, '', '', '\u2026', 12) AS excerpt "
            "FROM library_search JOIN papers p ON p.paper_id = library_search.rowid "
            "WHERE library_search MATCH ?1 ORDER BY library_search.rowid DESC LIMIT ?2) "
            "ORDER BY score, published DESC LIMIT ?3");
        // The inner query takes the 500 matches with the highest paper ids, so "newest" means
        // added last, not published last. bm25() is smaller for a better match, which is why the
        // outer order is ascending; title, authors, summary and note weigh 10, 5, 1 and 5.
        hits.bind(1, query).bind(2, static_cast<std::int64_t>(kRankedMatches)).bind(3, static_cast<std::int64_t>(limit));
        Statement& urls =
            connection.prepared("SELECT DISTINCT feed_url FROM sightings WHERE paper_id = ?1 ORDER BY feed_url");
        while (hits.step()) {
          auto entry = entry_from_json(hits.text(1));
          if (!entry) continue;
          const std::int64_t paper = hits.integer(0);
          LibrarySearchHit hit{EntryRef(std::move(*entry)), {}, {}};
          std::string fields;
          for (int column = 0; column < 4; ++column) {
            // The excerpt of a column contains the character 1 only where the query matched in it.
            // Result columns 2 to 5 stand for the four names, so hits in 2 and 5 read "Matched in
            // title, note: " before the general excerpt.
            if (hits.text(2 + column).find('\x01') == std::string::npos) continue;
            if (!fields.empty()) fields += ", ";
            fields += kColumnNames[column];
          }
          hit.matched = "Matched in " + fields + ": " + hits.text(6);
          urls.bind(1, paper);
          while (urls.step()) hit.feed_urls.push_back(urls.text(0));
          // The statement serves the next hit too and has to be free for binding.
          urls.reset();
          searched.hits.push_back(std::move(hit));
        }
        hits.reset();
      });
    }
    connection.answer(std::move(searched));
  };
  {
    std::lock_guard lock(mutex_);
    // At most one search waits in the queue. A newer one takes over its place, and the older is
    // dropped without an answer; a search already running has left the queue and still finishes.
    auto waiting = std::find_if(tasks_.begin(), tasks_.end(), [](const Queued& queued) { return queued.search; });
    if (waiting != tasks_.end()) {
      waiting->task = std::move(task);
    } else {
      tasks_.push_back({std::move(task), true});
    }
  }
  changed_.notify_all();
}

// Blocks the caller until the queue is empty, unlike the other requests, and returns the articles
// directly.
Outcome<std::vector<Library::ExportedArticle>> Library::export_articles() {
  std::optional<std::vector<ExportedArticle>> exported;
  std::string why = "Library unavailable";
  // Capturing locals by reference works because flush() returns only after the task has run.
  post([&exported, &why](Connection& connection) {
    connection.read([&] {
      std::vector<ExportedArticle> all;
      Statement papers(connection.db,
                       "SELECT entry_json, starred OR note <> '' OR pushed, note FROM papers "
                       "ORDER BY published IS NULL, published DESC, paper_id");
      while (papers.step()) {
        if (auto entry = entry_from_json(papers.text(0))) {
          all.push_back({std::move(*entry), papers.text(2), papers.integer(1) != 0});
        }
      }
      exported = std::move(all);
    });
  });
  flush();
  // Still unset only if the read did not finish; an empty library gives an empty list and is no
  // failure.
  if (!exported) {
    // The reason went out as an answer; it is the failure here.
    while (auto answer = answers_rx_.try_receive()) {
      if (auto* gone = std::get_if<library_answer::Unavailable>(&*answer)) why = gone->message;
    }
    return Failure::of(why);
  }
  return std::move(*exported);
}

}  // namespace lumenor
