#pragma once

// Authenticity of release files. A release file "F" is published with
// "F.sig": a short statement naming the release's tag, platform, file name
// and the file's SHA-256, then a line with the Ed25519 signature of that
// statement by the maker's key. Signing the statement rather than the bytes
// alone ties the file to its tag, so an older signed file republished under a
// newer tag is refused.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "models/outcome.h"

namespace lumenor {

using ReleasePublicKey = std::array<unsigned char, 32>;
using ReleaseSecretKey = std::array<unsigned char, 64>;

struct ReleaseKeyPair {
  ReleasePublicKey public_key;
  ReleaseSecretKey secret_key;
};

// Lower-case hexadecimal.
std::string to_hex(const unsigned char* bytes, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<unsigned char, N>& bytes) {
  return to_hex(bytes.data(), N);
}

// Up to two public keys of 64 hexadecimal characters, separated by ";" or ","
// (blanks around them ignored); an empty text is no key.
Outcome<std::vector<ReleasePublicKey>> parse_release_keys(std::string_view text);

// The keys fixed when the program was built (LUMENOR_RELEASE_PUBLIC_KEYS).
Outcome<std::vector<ReleasePublicKey>> built_in_release_keys();
// True when the build has a usable key, so that a release can be verified.
bool can_verify_releases();

// A secret key as its file holds it: 128 hexadecimal characters.
Outcome<ReleaseSecretKey> parse_secret_key(std::string_view text);

Outcome<ReleaseKeyPair> generate_release_key();
ReleasePublicKey public_key_of(const ReleaseSecretKey& key);

// What a release's signature vouches for.
struct ReleaseStatement {
  std::string tag;       // as latest.json gives it, e.g. "v0.3.0"
  std::string platform;  // e.g. "linux-x86_64"
  std::string filename;  // the asset's file name in latest.json
  std::string sha256;    // of the file's bytes, lower-case hexadecimal
  bool operator==(const ReleaseStatement&) const = default;
};

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The statement of a release file with these bytes.
ReleaseStatement statement_of(std::string tag, std::string platform, std::string filename, std::string_view bytes);

// The ".sig" file: the statement's lines, then the signature line. Fields
// must be non-empty single lines.
Outcome<std::string> sign_release(const ReleaseStatement& statement, const ReleaseSecretKey& key);

// Succeeds when `signature_file` (a ".sig" file's text) holds a statement
// signed by one of `keys` whose every field equals `expected`'s.
Outcome<Unit> verify_release(std::string_view signature_file, const ReleaseStatement& expected,
                             const std::vector<ReleasePublicKey>& keys);

}  // namespace lumenor
