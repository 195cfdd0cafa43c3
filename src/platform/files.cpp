/*
 * Replaces, creates, reads and locks files through POSIX descriptors. A replacement is written to
 * a uniquely named temporary file beside the real target and takes its place by rename, which is
 * atomic only within one file system. The cleanup of stale files recognises the same naming
 * pattern, so a change to it has to reach both the writer and the recogniser. A lock lasts as long
 * as its open descriptor, and the process-wide locks are kept in a static map to hold theirs.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <string>

#include "platform/memory.h"

namespace lumenor::platform {
namespace {

// "64 MiB" for a whole number of mebibytes, else the bytes.
std::string byte_size_text(std::size_t bytes) {
  constexpr std::size_t kMebibyte = std::size_t{1} << 20;
  // 67108864 gives "64 MiB", while 1572864, one and a half mebibytes, gives "1572864 bytes".
  if (bytes >= kMebibyte && bytes % kMebibyte == 0) return std::to_string(bytes / kMebibyte) + " MiB";
  return std::to_string(bytes) + " bytes";
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kUniqueSuffixLength = 6;  // the XXXXXX of mkstemp
// Symbolic links followed before a save gives up following.
constexpr int kMaxLinkHops = 40;

// The name of a temporary file of `target` without its unique suffix.
std::string temporary_prefix(std::string_view target) {
  std::string prefix = ".";
  prefix.append(target).append(kTemporaryMark);
  return prefix;
}

// The name replace_file gives a temporary file: "." + target + ".tmp-" + 6 letters or digits.
bool is_temporary_name(std::string_view name) {
  // The shortest match is 13 characters, such as ".a.tmp-Ab12Cd": a dot, one character of the
  // target's name, the mark and the suffix. This test comes first because the offsets below would
  // wrap around on a shorter name.
  if (name.size() < 1 + kTemporaryMark.size() + kUniqueSuffixLength + 1 || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kUniqueSuffixLength);
  return name.substr(name.size() - kUniqueSuffixLength - kTemporaryMark.size(), kTemporaryMark.size()) ==
             kTemporaryMark &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

bool is_temporary_of(std::string_view name, std::string_view target) {
  // The exact length matters: ".a.tmp-x.tmp-Ab12Cd" starts with the prefix of target "a" but
  // belongs to target "a.tmp-x".
  const std::string prefix = temporary_prefix(target);
  return name.size() == prefix.size() + kUniqueSuffixLength && name.starts_with(prefix);
}

// The file a save lands in: `target`, or the end of its chain of links.
std::filesystem::path follow_links(std::filesystem::path target) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code error;
    // A path that does not exist is no link either, so a dangling link yields the path it names
    // and the save creates the file there.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, error)) || error) break;
    std::filesystem::path next = std::filesystem::read_symlink(target, error);
    if (error) break;
    // A relative link counts from the folder that holds it: "/a/b" pointing to "../c" becomes
    // "/a/../c".
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename is done; a failed folder sync only weakens durability
  ::close(fd);
}

}  // namespace

bool replace_file(const std::filesystem::path& link, const std::function<bool(std::FILE*)>& produce) {
  const std::filesystem::path target = follow_links(link);
  std::filesystem::path folder = target.parent_path();
  // A bare file name has no parent path, and sync_folder needs a folder it can open.
  if (folder.empty()) folder = ".";
  std::string temp = (folder / temporary_prefix(target.filename().string())).string() + "XXXXXX";
  // mkstemp writes the unique suffix into the string's own buffer, so from here on temp names the
  // real file. It creates the file with mode 0600, which stays when there is no previous file.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  struct stat previous {};
  // The permissions are copied before any contents are written, so a private file's new contents
  // are never readable more widely than the old ones were.
  if (::stat(target.c_str(), &previous) == 0 && ::fchmod(fd, previous.st_mode & 07777) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  // On success the stream owns the descriptor, so fclose below closes both; only the failure
  // branch closes fd itself.
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  bool ok = produce(file);
  // The stream's buffer has to reach the kernel before fsync, which knows nothing of bytes still
  // held by stdio.
  ok = ok && std::fflush(file) == 0 && std::ferror(file) == 0;
  ok = ok && ::fsync(fd) == 0;
  // fclose stands on the left so that it runs even after a failure; otherwise the stream would
  // leak.
  ok = (std::fclose(file) == 0) && ok;
  ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  sync_folder(folder);
  return true;
}

bool replace_file(const std::filesystem::path& target, std::string_view contents) {
  return replace_file(target, [contents](std::FILE* file) {
    // An empty view may hold no pointer at all, which fwrite must not get.
    return contents.empty() || std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  });
}

Outcome<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure::of(std::strerror(errno));
  auto fail = [fd] {
    // errno is saved first because close may overwrite it.
    int error = errno;
    ::close(fd);
    return Failure::of(std::strerror(error));
  };
  auto too_large = [fd, max_bytes] {
    ::close(fd);
    return Failure::of("the file is larger than " + byte_size_text(max_bytes) + " and is not read");
  };
  // The size the file has now is read straight into the string; a large
  // file's buffer is filled through large pages.
  std::string contents;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size > max_bytes) return too_large();
    // The order matters: reserve allocates without writing, the advice is given, and only then
    // does resize fill the buffer with zeros and so touch its pages.
    contents.reserve(size);
    prefer_large_pages(contents.data(), size);
    contents.resize(size);
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, contents.data() + got, size - got);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail();
      }
      got += static_cast<std::size_t>(n);
    }
    contents.resize(got);
    // The file ended before its reported size, so it shrank meanwhile; what was read is the whole
    // result.
    if (got < size) {
      ::close(fd);
      return contents;
    }
  }
  // Whatever the file holds beyond that (it grew, or its size is not known).
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    // The contents never exceed max_bytes here, so the subtraction cannot wrap. With a limit of
    // 100 and 90 bytes held, a read of 11 is refused and one of 10 is kept.
    if (static_cast<std::size_t>(n) > max_bytes - contents.size()) return too_large();
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

Outcome<std::filesystem::path> create_private_folder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Failure::of(std::strerror(errno)).context("could not create a private folder in " + parent.string());
  }
  return std::filesystem::path(pattern);
}

Outcome<Unit> write_new_file(const std::filesystem::path& path, std::string_view contents,
                             std::filesystem::perms mode) {
  const auto bits = static_cast<mode_t>(mode);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return Failure::of(std::strerror(errno)).context("could not create " + path.string());
  int error = ::fchmod(fd, bits) == 0 ? 0 : errno;  // the umask may have taken bits away
  // A write may take only part of the bytes, so the loop continues from where it stopped. An
  // interrupted call leaves error at 0 and is tried again, while a write of nothing becomes EIO so
  // that the loop cannot spin.
  for (std::size_t written = 0; error == 0 && written < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      error = n == 0 ? EIO : errno;
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // close can report a late write error, but an earlier error is the one kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return Failure::of(std::strerror(error)).context("could not write " + path.string());
  }
  return Unit{};
}

std::size_t remove_stale_temporary_files(const std::filesystem::path& folder,
                                         std::initializer_list<std::string_view> targets) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const bool ours = is_temporary_name(name) &&
                      (targets.size() == 0 || std::any_of(targets.begin(), targets.end(), [&](std::string_view target) {
                         return is_temporary_of(name, target);
                       }));
    if (!ours || !entry.is_regular_file(error)) continue;
    // Only a removal that succeeded is counted; a file that cannot be removed is passed over.
    if (std::filesystem::remove(entry.path(), error)) ++removed;
  }
  return removed;
}

bool lock_folder_for_process(const std::filesystem::path& folder, std::string_view name) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, FileLock> held;  // released when the process ends
  const std::filesystem::path path = folder / name;
  std::lock_guard lock(mutex);
  // Asking flock again would fail, because a second open of the file conflicts with the first even
  // within one process. The mutex makes this check and the insertion below one step.
  if (held.count(path) != 0) return true;
  auto taken = FileLock::try_lock(path);
  if (!taken) return false;
  held.emplace(path, std::move(*taken));
  return true;
}

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  // The lock file is created when missing and is not deleted on release. Closing on exec keeps a
  // started program from inheriting the descriptor and holding the lock after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

// The moved-from object is left with -1, so its destructor does not close the descriptor and drop
// the lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Assigning over a held lock releases it; the self-check above prevents a lock from closing
    // its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lumenor::platform
