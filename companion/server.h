#pragma once

// The companion server for one machine: stores sync documents, keeps the
// journal list, logs Notion pushes instead of relaying them, and serves
// releases, all from one data folder:
//
//   sync/<hex of key>.json   the last document pushed under each key
//   journals.json            the journal configurations, a JSON array
//   notion_users.txt         accepted Notion names, one a line ('#' comments)
//   notion/pushed.jsonl      every pushed article, one compact JSON line each
//   releases/latest.json     served as GET /releases/latest
//   releases/<file>          served as GET /releases/<file>; a signature is
//                            the file <file>.sig beside it
//
// Only names from the server itself or hex-encoded keys become file paths,
// every write replaces its file atomically, and requests are answered one at
// a time.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "models/outcome.h"

namespace lumenor::companion {

// Longest key a sync document is stored under: its hex file name, with the
// temporary name an atomic write uses beside it, must stay within the
// 255-byte limit of a file name.
inline constexpr std::size_t kMaxKeyBytes = 100;
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// $XDG_DATA_HOME/lumenor-companion, else ~/.local/share/lumenor-companion.
std::optional<std::filesystem::path> default_data_dir();

class Server {
 public:
  explicit Server(std::filesystem::path data_dir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the data folder when missing and binds host:port (port 0 picks a
  // free one). The bound port, or why that failed.
  Outcome<int> open(const std::string& host, int port);
  // Answers requests until stop(); false when accepting failed.
  bool serve();
  // Ends serve() from any thread, also one called before serve() begins.
  void stop();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenor::companion
