/*
 * Locates, reads, writes and masks the companion's token. Reading and storing both narrow the
 * permissions of an existing file first. An absent or unreadable file reads as an empty token and
 * writing an empty token removes the file, so on both sides empty means none.
 */
#include "app/companion_token.h"

#include <system_error>

#include "platform/files.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// A file others could read is made the owner's alone; the token itself is
// written only after that.
void make_private(const fs::path& path) {
  std::error_code error;
  const fs::perms now = fs::status(path, error).permissions();
  // Any group or other bit, as in 0644, leads to 0600, while 0600 and 0400 are left alone.
  if (error || (now & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
  fs::permissions(path, kOwnerOnly, fs::perm_options::replace, error);
}

}  // namespace

fs::path companion_token_path(const fs::path& state_path) {
  fs::path folder = state_path.parent_path();
  return folder.empty() ? fs::path(kCompanionTokenFileName) : folder / kCompanionTokenFileName;
}

std::string read_companion_token(const fs::path& path) {
  make_private(path);
  auto bytes = platform::read_file(path);
  if (!bytes) return {};
  return std::string(trim(*bytes));
}

Outcome<Unit> write_companion_token(const fs::path& path, std::string_view token) {
  std::error_code error;
  if (token.empty()) {
    // Removing a file that is not there is no error, so clearing the token twice succeeds.
    fs::remove(path, error);
    if (error) return Failure::of(error.message());
    return Unit{};
  }
  make_private(path);
  // The line break added here is trimmed off again by read_companion_token.
  if (!platform::replace_file(path, std::string(token) + "\n")) return Failure::of("cannot write " + path.string());
  return Unit{};
}

std::string masked_token(std::string_view token) {
  // A token needs 4 * 4 = 16 bytes before its last four are shown; one of 15 gives the bullets
  // alone. The number of bullets is fixed, so it tells nothing of the length.
  constexpr std::size_t kShown = 4;
  std::string masked = "\u2022\u2022\u2022\u2022";
  // Short tokens show nothing of themselves.
  if (token.size() >= 4 * kShown) masked += token.substr(token.size() - kShown);
  return masked;
}

}  // namespace lumenor
