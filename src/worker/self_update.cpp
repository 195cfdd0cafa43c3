/*
 * Asks the companion server for its latest release and installs a release over the program's file.
 * The check compares version triples and answers with this platform's asset. Installation holds
 * the file and its ".sig" in memory until the signature and statement are verified; then it writes
 * a copy to a private folder, renames the program aside and writes the new one at its path.
 * restart_program starts whatever file is at the program's path, so it belongs after a successful
 * installation.
 */
#include "worker/self_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>

#include "models/numbers.h"
#include "models/release.h"
#include "platform/files.h"
#include "platform/program.h"
#include "worker/companion.h"

namespace lumenor {
namespace {

std::uint32_t version_part(std::string_view part) { return parse_decimal<std::uint32_t>(part).value_or(0); }

// The release's file under its final name component; absent when there is none.
std::optional<std::string> final_component(const std::string& filename) {
  // "dir/app" gives "app", and a trailing slash gives an empty name. "." and ".." would name
  // folders, and a zero character would cut the path short in system calls.
  std::string name = std::filesystem::path(filename).filename().string();
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

// The whole body of a 2xx answer.
Outcome<std::string> download(HttpClient& client, const std::string& url) {
  HttpRequest request;
  request.url = url;
  auto result = client.perform(request);
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    return Failure::of(failure->message).context("could not download " + url);
  }
  auto& response = std::get<HttpResponse>(result);
  // An HTTP error status arrives as a response, not as an HttpFailure, so it is tested here. With
  // redirects off, as in install_update, a 302 also ends here as a failure.
  if (response.status < 200 || response.status > 299) {
    return Failure::of("server returned " + status_with_reason(response.status)).context("could not download " + url);
  }
  return std::move(response.body);
}

Failure system_failure(const std::string& what) { return Failure::of(std::strerror(errno)).context(what); }

// Puts the verified bytes where the program was, keeping the old file at its ".old" path.
Outcome<Unit> replace_program(const std::filesystem::path& program, std::string_view bytes) {
  std::error_code error;
  // The permissions are read before the rename, since afterwards nothing is left at the program's
  // path to read them from.
  const std::filesystem::perms mode = std::filesystem::status(program, error).permissions();
  if (error) return Failure::of(error.message()).context("could not read the permissions of " + program.string());
  const std::filesystem::path previous = platform::previous_program_path(program);
  if (std::rename(program.c_str(), previous.c_str()) != 0) {
    return system_failure("could not rename " + program.string() + " to " + previous.string());
  }
  auto written = platform::write_new_file(program, bytes, mode);
  if (written) return written;
  // The write's failure stays the reported cause. Moving the old program back is tried first, and
  // if that fails too, the message says where the old program can be found.
  Failure failure = std::move(written).failure();
  if (std::rename(previous.c_str(), program.c_str()) != 0) {
    return std::move(failure).context("the previous program stays at " + previous.string() +
                                      " (moving it back failed: " + std::strerror(errno) + ")");
  }
  return failure;
}

}  // namespace

VersionTriple parse_ver(std::string_view text) {
  VersionTriple version{};
  for (std::size_t index = 0; index < version.size(); ++index) {
    // The last part takes the rest of the text, further dots included. "1.4" sets 1 and 4, then
    // leaves the loop with the patch still at its initial 0.
    std::size_t dot = index + 1 < version.size() ? text.find('.') : std::string_view::npos;
    version[index] = version_part(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

JobResponse check_for_update(HttpClient& client, std::string_view server, std::string_view running_version) {
  HttpRequest request;
  request.url = std::string(server) + "/releases/latest";
  auto result = client.perform(request);
  if (auto* failure = std::get_if<HttpFailure>(&result)) return answer::UpdateCheckFailed{failure->message};
  auto release = latest_release_from_json(std::get<HttpResponse>(result).body);
  if (!release) return answer::UpdateCheckFailed{"could not read the release: " + release.failure().full()};

  // parse_ver reads a part such as "v1" as 0, so "v1.2.0" would count as 0.2.0 if the prefix
  // stayed. The answer below carries the untouched tag, because the signed statement must match it
  // exactly.
  std::string_view tag = release->tag;
  while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  // Arrays compare part by part as numbers, so 0.10.0 is newer than 0.9.5. An equal or older
  // release counts as up to date.
  if (parse_ver(tag) <= parse_ver(running_version)) return answer::UpToDate{};

  for (const ReleaseAsset& asset : release->assets) {
    // The first asset for this platform is taken. Its address is appended to the server's, so it
    // has to begin with "/" to pass is_companion_download later.
    if (asset.platform == platform::kPlatformName) {
      return answer::UpdateAvailable{std::string(server) + asset.url, asset.filename, release->tag};
    }
  }
  return answer::UpdateCheckFailed{"no asset for platform " + std::string(platform::kPlatformName)};
}

bool is_companion_download(std::string_view origin, std::string_view url) {
  // The character after the origin must be "/": with the origin "server:80", the address
  // "server:8080/file" shares the prefix but is refused. The size test keeps the index in range,
  // and the bare origin gives false.
  return url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

Outcome<Unit> install_update(const UpdatePlan& plan) {
  if (!is_companion_download(plan.origin, plan.url)) {
    return Failure::of("the download URL " + plan.url + " is not on the companion server " + plan.origin);
  }
  auto name = final_component(plan.filename);
  if (!name) return Failure::of("the file name \"" + plan.filename + "\" has no final component");
  if (plan.trusted_keys.empty()) {
    return Failure::of("this build trusts no release key (set LUMENOR_RELEASE_PUBLIC_KEYS when building it)");
  }

  // A redirect could lead anywhere: the file and its signature must come
  // from the companion server itself.
  HttpClientOptions options;
  // The limit is set when a client is constructed, so the installation uses a client of its own.
  options.max_redirects = 0;
  HttpClient client(options);
  auto bytes = download(client, plan.url);
  if (!bytes) return std::move(bytes).failure();
  auto signature = download(client, plan.url + ".sig");
  if (!signature) return std::move(signature).failure().context("the update has no signature");
  // The statement combines the offered tag and file name with the hash of the bytes that arrived,
  // so verification ties this very download to what was signed.
  const ReleaseStatement offered =
      statement_of(plan.tag, std::string(platform::kPlatformName), plan.filename, *bytes);
  auto verified = verify_release(*signature, offered, plan.trusted_keys);
  if (!verified) return std::move(verified).failure().context("the update is not authentic");

  std::error_code error;
  // The error code stays clear when the plan names a root, so the test below concerns the system's
  // folder alone.
  std::filesystem::path root = plan.temporary_root.empty() ? std::filesystem::temp_directory_path(error)
                                                           : plan.temporary_root;
  if (error) return Failure::of(error.message()).context("could not find the temporary folder");
  auto folder = platform::create_private_folder(root, "lumenor-update-");
  if (!folder) return std::move(folder).failure();
  // The copy is readable and writable by its owner but not executable. It is written before the
  // program is touched, so a failure here leaves the program in place.
  auto kept = platform::write_new_file(*folder / *name, *bytes,
                                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!kept) return std::move(kept).failure();
  return replace_program(plan.program, *bytes);
}

Outcome<Unit> install_release(std::string origin, std::string url, std::string filename, std::string tag) {
  auto keys = built_in_release_keys();
  if (!keys) return std::move(keys).failure().context("the built-in release keys are unusable");
  auto program = platform::running_program();
  if (!program) return std::move(program).failure();
  return install_update(
      UpdatePlan{std::move(origin), std::move(url), std::move(filename), std::move(tag), *program, *keys, {}});
}

Failure restart_program() {
  auto program = platform::running_program();
  if (!program) return std::move(program).failure();
  auto started = platform::start_program(*program, platform::program_arguments());
  if (!started) return std::move(started).failure();
  // The state was saved just before; nothing else is run.
  std::fflush(nullptr);
  // _Exit runs no destructors or exit handlers and need not flush open streams, hence the explicit
  // flush before it.
  std::_Exit(0);
}

std::string update_failure_line(const Failure& failure) { return "auto-update failed: " + failure.full() + "\n"; }

}  // namespace lumenor
