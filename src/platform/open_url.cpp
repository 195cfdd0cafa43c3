/*
 * Hands web links to an external opener process and keeps track of it until it exits. open_url
 * checks the scheme, spawns the program and records its process id in a list guarded by a mutex.
 * Each later open_url call, or a direct call to reap_url_openers, clears finished processes from
 * that list without blocking.
 */
#include "platform/open_url.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace lumenor::platform {
namespace {

// Openers started and not yet reaped; waited for without blocking.
struct Openers {
  std::mutex mutex;
  std::vector<pid_t> running;
};

Openers& openers() {
  static Openers instance;
  return instance;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Only web links: anything else could name a local file or, starting with
// '-', be read by the opener as an option.
bool is_web_url(std::string_view url) {
  return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

// Owns the two spawn settings objects, so that they are destroyed on every return path of
// open_url, including when prepare fails.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool prepare() {
    // The opener reads end-of-file instead of this program's standard input, and its own session
    // keeps it apart from the terminal's Ctrl+C.
    return posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID) == 0;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

bool open_url(std::string_view url) {
  reap_url_openers();
  if (!is_web_url(url)) return false;
  const char* browser = std::getenv("BROWSER");
  std::string program = browser != nullptr && *browser != '\0' ? browser : "xdg-open";
  // A string_view need not end in NUL and argv wants writable pointers, hence the copy.
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  SpawnSetup setup;
  if (!setup.prepare()) return false;
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv, environ) != 0) return false;
  std::lock_guard lock(openers().mutex);
  openers().running.push_back(pid);
  return true;
}

void reap_url_openers() {
  std::lock_guard lock(openers().mutex);
  auto& running = openers().running;
  // Zero means still running. The process id (finished) and -1 (no longer a child to wait for)
  // both drop the entry.
  std::erase_if(running, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace lumenor::platform
