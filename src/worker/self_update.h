#pragma once

// Self-update: the release check the worker runs once at start-up, and the
// installation of a newer release over the running program.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/jobs.h"
#include "models/outcome.h"
#include "worker/http_client.h"
#include "worker/release_signature.h"

#ifndef LUMENOR_VERSION
#error "LUMENOR_VERSION is set by the build to the project's version"
#endif

namespace lumenor {

// The version of this build.
inline constexpr std::string_view kRunningVersion = LUMENOR_VERSION;

// Major, minor and patch.
using VersionTriple = std::array<std::uint32_t, 3>;

// Splits at the first two dots; each part that is not an unsigned 32-bit
// decimal number (an optional leading "+", digits only) counts as 0, and so
// does a missing part. "0.2.62.1" has the patch part "62.1", which reads as 0.
VersionTriple parse_ver(std::string_view text);

// Asks the companion server at `server` for its latest release and compares
// it with `running_version`: UpdateAvailable, UpToDate or UpdateCheckFailed.
JobResponse check_for_update(HttpClient& client, std::string_view server,
                             std::string_view running_version = kRunningVersion);

// True when `url` is `origin` followed by a path beginning with "/".
bool is_companion_download(std::string_view origin, std::string_view url);

// Everything one installation needs.
struct UpdatePlan {
  std::string origin;    // the companion server; the download must come from it
  std::string url;       // the release file; its signature is at url + ".sig"
  std::string filename;  // only its final component is used
  std::string tag;       // of the release offered; its signed statement must name it
  std::filesystem::path program;
  std::vector<ReleasePublicKey> trusted_keys;
  std::filesystem::path temporary_root;  // empty: the system's temporary folder
};

// Downloads the release file and its signed statement from the companion
// server, following no redirect, checks the statement against the plan
// (tag, this platform, file name, the file's SHA-256), keeps a copy in a new
// private folder under the temporary root, moves the program to its ".old" path and
// writes the verified file in its place with the program's permissions.
// Every failure before the rename leaves the program untouched; a failed
// write after it moves the old program back.
Outcome<Unit> install_update(const UpdatePlan& plan);

// install_update over the running program with the built-in keys.
Outcome<Unit> install_release(std::string origin, std::string url, std::string filename, std::string tag);

// Starts the running program's file, which an installation replaced, with
// the same arguments, then ends this process with status 0 at once. Returns
// only when the new process could not be started.
Failure restart_program();

// "auto-update failed: " with the whole chain of causes and a line break.
std::string update_failure_line(const Failure& failure);

}  // namespace lumenor
