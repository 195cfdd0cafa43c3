#pragma once

// The companion server for a machine or a group: stores sync documents,
// keeps the journal list, harvests the journals and publishes them as feeds
// (GET /feeds/<short_name>, GET /feeds for all; POST /harvest[/<short_name>]
// harvests at once, GET /harvest/status shows how far it got), relays Notion
// pushes and serves releases; GET /healthz says it runs, GET /readyz that its
// database answers. What it keeps lives in one SQLite database in its data
// folder, or in a PostgreSQL database that several processes share (see
// storage.h); releases are files an administrator puts there:
//
//   companion.lock           held by the running server
//   companion.db             sync documents, journals, harvested articles,
//                            harvest state, Notion relay records
//   notion_users.txt         accepted Notion names when Notion is not set up,
//                            one a line ('#' comments)
//   releases/latest.json     served as GET /releases/latest
//   releases/<file>          served as GET /releases/<file>; a signature is
//                            the file <file>.sig beside it
//
// Only names from the server itself become file paths.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "companion/guarded_http.h"
#include "companion/harvest.h"
#include "companion/notion.h"
#include "companion/storage.h"
#include "models/outcome.h"

namespace lumenor::companion {

// Longest sync key, journal short name or Notion name accepted.
inline constexpr std::size_t kMaxKeyBytes = 100;

// $XDG_DATA_HOME/lumenor-companion, else ~/.local/share/lumenor-companion.
std::optional<std::filesystem::path> default_data_dir();

struct ServerSettings {
  std::filesystem::path data_dir;
  ConnectionLimits limits;
  HarvestSettings harvest;
  NotionSettings notion;
  // One line per request and per harvest outcome; standard error when empty.
  LogSink log;
  // An on-demand harvest still running after this answers 202 Accepted.
  std::chrono::milliseconds harvest_reply_within{std::chrono::seconds(1)};
  // A PostgreSQL database shared with other processes, in place of the SQLite file.
  std::optional<PostgresSettings> database;
};

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the data folder when missing, takes its lock (a second server on
  // the folder is refused), opens the database (importing the older file
  // layout once) and binds host:port (port 0 picks a free one). The bound
  // port, or why that failed.
  Outcome<int> open(const std::string& host, int port);
  // Answers requests until stop(); false when accepting failed.
  bool serve();
  // Ends serve() from any thread, also one called before serve() begins, and
  // a harvest's transfer at once.
  void stop();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenor::companion
