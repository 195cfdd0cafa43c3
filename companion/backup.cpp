/*
 * Makes a backup in stages, so that a failure before the final rename leaves whatever already
 * stood at the destination untouched. The live database is opened and its pages go through
 * SQLite's backup API into a hidden temporary file beside the destination. That file is switched
 * out of WAL, checked and closed, then synced and renamed into place. Each stage reports through
 * an Outcome, and a failed one ends with the temporary file removed.
 */
#include "companion/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace lumenor::companion {
namespace {

namespace fs = std::filesystem;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

Outcome<Database> open_database(const fs::path& path, int flags) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it is owned before the code is
  // looked at; the error message is read while the handle is still open.
  Database owned(db);
  if (code != SQLITE_OK) {
    return Failure::of("cannot open " + path.string() + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
  }
  sqlite3_busy_timeout(db, 10000);
  return owned;
}

// The first column of the statement's first row.
Outcome<std::string> first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return Failure::of(sqlite3_errmsg(db));
  std::string text;
  int code = sqlite3_step(statement);
  // A NULL value or a statement without rows gives an empty string, not a failure.
  if (code == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
    text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_ROW && code != SQLITE_DONE) return Failure::of(sqlite3_errmsg(db));
  return text;
}

// Flushes a file or, with O_DIRECTORY, a folder's entries; fsync needs no write access, so
// O_RDONLY is enough.
bool sync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// The target's connection closes when this returns, so the caller syncs and renames a file that
// SQLite no longer has open.
Outcome<int> copy_into(sqlite3* source, const fs::path& temporary) {
  auto target = open_database(temporary, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!target) return std::move(target).failure();
  sqlite3_backup* backup = sqlite3_backup_init(target->get(), "main", source, "main");
  if (backup == nullptr) return Failure::of(sqlite3_errmsg(target->get()));
  int code = SQLITE_OK;
  // All pages in one step: a step that sees a lock only waits and tries again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    code = sqlite3_backup_step(backup, -1);
    if (code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The count has to be read before sqlite3_backup_finish frees the backup object.
  int pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
  // A lock that outlasts all 100 attempts ends here too, with code still busy or locked.
  if (code != SQLITE_DONE) return Failure::of(std::string("the copy failed: ") + sqlite3_errstr(code));
  // The copy keeps the source's journal mode; as a single file it needs none of WAL's side files.
  if (auto mode = first_text(target->get(), "PRAGMA journal_mode = DELETE"); !mode) return std::move(mode).failure();
  auto check = first_text(target->get(), "PRAGMA quick_check");
  if (!check) return std::move(check).failure();
  if (*check != "ok") return Failure::of("the copy does not check: " + *check);
  return pages;
}

}  // namespace

Outcome<int> back_up_database(const fs::path& data_dir, const fs::path& destination) {
  const fs::path database = data_dir / "companion.db";
  std::error_code error;
  if (!fs::is_regular_file(database, error)) return Failure::of("no database at " + database.string());
  // Not read-only: a reader of a WAL database needs to write its shared-memory file.
  auto source = open_database(database, SQLITE_OPEN_READWRITE);
  if (!source) return std::move(source).failure();

  // A bare file name has no parent path: "b.db" in process 42 becomes "./.b.db.tmp-42". Staying in
  // the destination's folder keeps the rename within one file system, where it replaces an older
  // backup in one step.
  fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  fs::path temporary = folder / ("." + destination.filename().string() + ".tmp-" + std::to_string(::getpid()));
  // Clears a leftover under the same process id, since the copy would otherwise open that file; a
  // missing one is no error.
  fs::remove(temporary, error);
  auto pages = copy_into(source->get(), temporary);
  if (pages && !sync_path(temporary, O_RDONLY)) pages = Failure::of("cannot write " + temporary.string());
  if (pages) {
    fs::rename(temporary, destination, error);
    if (error) pages = Failure::of("cannot write " + destination.string() + ": " + error.message());
  }
  if (!pages) {
    fs::remove(temporary, error);
    return std::move(pages).failure();
  }
  // Makes the rename itself durable; the result does not change what is returned.
  sync_path(folder, O_RDONLY | O_DIRECTORY);
  return pages;
}

}  // namespace lumenor::companion
