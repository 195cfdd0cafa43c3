#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/outcome.h"

namespace lumenor::platform {

// Replaces `target` with what `produce` writes, so that a crash, a kill or a
// full disk leaves either the previous file or the new one, never a part:
// the bytes go to a temporary file in the same folder, which is flushed,
// synced and renamed over the target, and the folder is synced.
// `produce` returns false to abandon the write. Returns true on success.
bool replace_file(const std::filesystem::path& target, const std::function<bool(std::FILE*)>& produce);
bool replace_file(const std::filesystem::path& target, std::string_view contents);

// The whole file as bytes, or the system's message for the failure.
Outcome<std::string> read_file(const std::filesystem::path& path);

// A new folder under `parent` that only this user can enter (mode 0700),
// named `prefix` followed by a unique suffix.
Outcome<std::filesystem::path> create_private_folder(const std::filesystem::path& parent, std::string_view prefix);

// Creates `path`, which must not exist yet (not even as a link), with exactly
// the permissions `mode`, and writes `contents` to it. A failed write removes it.
Outcome<Unit> write_new_file(const std::filesystem::path& path, std::string_view contents,
                             std::filesystem::perms mode);

// Removes, directly inside `folder`, the temporary files that replace_file
// leaves behind when the process is killed during a write (".<name>.tmp-XXXXXX").
// Only for a folder no other process writes in. How many were removed.
std::size_t remove_stale_temporary_files(const std::filesystem::path& folder);

// An exclusive advisory lock on a file, held while this object lives.
class FileLock {
 public:
  // Nothing when another process holds the lock or the file cannot be made.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lumenor::platform
