#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "models/outcome.h"

namespace lumenor::platform {

// Replaces `target` with what `produce` writes, so that a crash, a kill or a
// full disk leaves either the previous file or the new one, never a part:
// the bytes go to a temporary file in the same folder, which is flushed,
// synced and renamed over the target, and the folder is synced.
// A target that is a symbolic link is replaced at the file it leads to, and
// the link stays. The new file keeps the permission bits of the one it
// replaces; a file that did not exist is private to the user (mode 0600).
// `produce` returns false to abandon the write. Returns true on success.
bool replace_file(const std::filesystem::path& target, const std::function<bool(std::FILE*)>& produce);
bool replace_file(const std::filesystem::path& target, std::string_view contents);

// Takes the lock file `name` in `folder` for the rest of the process's life.
// False when another process holds it (or it cannot be opened); true again
// when this process already holds it.
bool lock_folder_for_process(const std::filesystem::path& folder, std::string_view name);

// The whole file as bytes, or the system's message for the failure. A file
// of more than `max_bytes` is refused before it is read whole.
Outcome<std::string> read_file(const std::filesystem::path& path,
                               std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// A new folder under `parent` that only this user can enter (mode 0700),
// named `prefix` followed by a unique suffix.
Outcome<std::filesystem::path> create_private_folder(const std::filesystem::path& parent, std::string_view prefix);

// Creates `path`, which must not exist yet (not even as a link), with exactly
// the permissions `mode`, and writes `contents` to it. A failed write removes it.
Outcome<Unit> write_new_file(const std::filesystem::path& path, std::string_view contents,
                             std::filesystem::perms mode);

// Removes, directly inside `folder`, the temporary files that replace_file
// leaves behind when the process is killed during a write (".<name>.tmp-XXXXXX"),
// only those of the files named in `targets` when it is not empty. Only for a
// folder no other process writes in. How many were removed.
std::size_t remove_stale_temporary_files(const std::filesystem::path& folder,
                                         std::initializer_list<std::string_view> targets = {});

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
