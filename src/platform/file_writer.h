#pragma once

// Replaces files on one background thread, so that no frame waits for the
// disk. Writes of the same file are coalesced: while one runs, later requests
// collapse into one that runs after it with the newest contents.

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumenor::platform {

class FileWriter {
 public:
  // Writes the file's contents into an open file; false abandons the write.
  using Produce = std::function<bool(std::FILE*)>;
  // Replaces a file with what `produce` writes; true on success.
  using Replace = std::function<bool(const std::filesystem::path&, const Produce&)>;

  // `replace` defaults to the atomic replacement of platform/files.h; tests
  // give one whose file operations they can pause or fail.
  explicit FileWriter(Replace replace = {});
  // Finishes every requested write first.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues a replacement of `target`. `produce` runs on the writer thread, so
  // it must only read data that nobody changes (an immutable snapshot). A
  // request that has not started yet is replaced by a newer one for the same file.
  void write(const std::filesystem::path& target, Produce produce);
  // Queues the removal of `target`, in order with its writes.
  void remove(const std::filesystem::path& target) { write(target, nullptr); }

  // Blocks until every write requested so far has finished.
  void flush();

  // The files whose writes failed since the last call, each named once.
  std::vector<std::filesystem::path> take_failures();

 private:
  void run();

  Replace replace_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::filesystem::path, Produce> pending_;
  std::optional<std::filesystem::path> running_;
  std::vector<std::filesystem::path> failures_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lumenor::platform
