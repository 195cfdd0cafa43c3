/*
 * Works out per-user folders from the environment, with the password database as a second source
 * for the home folder outside Windows; paths are only put together, without creating them or
 * checking that they exist.
 */
#include "platform/paths.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace lumenor::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // Relative values are invalid by the base-directory convention and ignored.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
#if defined(_WIN32)
  return env_path("USERPROFILE");
#else
  if (auto home = env_path("HOME")) return home;
  // Reached when HOME is unset, empty or relative. A later getpwuid call may overwrite the entry,
  // so the folder is copied out at once.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> data_dir() {
#if defined(_WIN32)
  auto appdata = env_path("APPDATA");
  if (!appdata) return std::nullopt;
  return *appdata / "example" / "Lumenor" / "data";
#elif defined(__APPLE__)
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "com.example.Lumenor";
#else
  // An absolute value settles the answer without a home folder: /srv/d gives /srv/d/lumenor.
  if (auto xdg = env_path("XDG_DATA_HOME")) return *xdg / "lumenor";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "lumenor";
#endif
}

}  // namespace lumenor::platform
