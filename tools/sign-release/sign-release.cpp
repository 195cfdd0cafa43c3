// sign-release --generate SECRET_KEY_FILE   creates a new key pair: the secret
//                                           key goes to the new file (mode 0600),
//                                           the public key is printed
// sign-release --key SECRET_KEY_FILE --tag TAG [--filename NAME] [--platform NAME] FILE
//     writes FILE.sig: the release statement (tag, platform, file name and
//     the SHA-256 of FILE) signed with the key, and prints the public key it
//     verifies with. The tag, file name and platform must be those latest.json
//     gives the asset; the file name defaults to FILE's own name and the
//     platform to this build's (linux-x86_64 on Linux).
//
// The public key is what the program is built with (LUMENOR_RELEASE_PUBLIC_KEYS).
// Keep the secret key file out of the repository.
// Exit status 0 on success, 1 on failure, 2 on bad usage.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/program.h"
#include "worker/release_signature.h"

namespace {

using namespace lumenor;

int fail(const Failure& failure) {
  std::fprintf(stderr, "sign-release: %s\n", failure.full().c_str());
  return 1;
}

int generate(const std::filesystem::path& key_file) {
  auto pair = generate_release_key();
  if (!pair) return fail(pair.failure());
  // An existing key file is never overwritten.
  auto written = platform::write_new_file(key_file, to_hex(pair->secret_key) + "\n",
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written) return fail(written.failure());
  std::printf("%s\n", to_hex(pair->public_key).c_str());
  return 0;
}

struct SignRequest {
  std::filesystem::path key_file;
  std::filesystem::path file;
  std::string tag;
  std::string filename;
  std::string platform{lumenor::platform::kPlatformName};
};

// The request of a "--key" command line; absent on bad usage.
std::optional<SignRequest> sign_request(int argc, char** argv) {
  SignRequest request;
  int index = 1;
  for (; index + 1 < argc; index += 2) {
    const std::string_view option = argv[index];
    if (option == "--key") {
      request.key_file = argv[index + 1];
    } else if (option == "--tag") {
      request.tag = argv[index + 1];
    } else if (option == "--filename") {
      request.filename = argv[index + 1];
    } else if (option == "--platform") {
      request.platform = argv[index + 1];
    } else {
      break;
    }
  }
  if (index != argc - 1 || request.key_file.empty() || request.tag.empty()) return std::nullopt;
  request.file = argv[index];
  if (request.filename.empty()) request.filename = request.file.filename().string();
  return request;
}

int sign(const SignRequest& request) {
  const std::filesystem::path& key_file = request.key_file;
  const std::filesystem::path& file = request.file;
  auto key_text = platform::read_file(key_file);
  if (!key_text) return fail(std::move(key_text).failure().context("reading " + key_file.string()));
  auto key = parse_secret_key(*key_text);
  if (!key) return fail(std::move(key).failure().context(key_file.string()));
  auto bytes = platform::read_file(file);
  if (!bytes) return fail(std::move(bytes).failure().context("reading " + file.string()));
  auto signature = sign_release(statement_of(request.tag, request.platform, request.filename, *bytes), *key);
  if (!signature) return fail(signature.failure());
  std::filesystem::path signature_file = file;
  signature_file += ".sig";
  if (!platform::replace_file(signature_file, *signature)) return fail(Failure::of("could not write " + signature_file.string()));
  std::printf("%s signed; verify with %s\n", signature_file.c_str(), to_hex(public_key_of(*key)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--generate" && argc == 3) return generate(argv[2]);
  if (mode == "--key") {
    if (auto request = sign_request(argc, argv)) return sign(*request);
  }
  std::fprintf(stderr, "usage: sign-release --generate SECRET_KEY_FILE\n"
                       "       sign-release --key SECRET_KEY_FILE --tag TAG [--filename NAME] [--platform NAME] FILE\n");
  return 2;
}
