#pragma once

// Authenticity of release files: a detached Ed25519 signature of the whole
// file by the maker's key. A release file "F" is published with "F.sig", which
// holds the 64-byte signature as 128 hexadecimal characters.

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

// A secret key as its file holds it: 128 hexadecimal characters.
Outcome<ReleaseSecretKey> parse_secret_key(std::string_view text);

Outcome<ReleaseKeyPair> generate_release_key();
ReleasePublicKey public_key_of(const ReleaseSecretKey& key);

// The ".sig" file of `bytes`: the signature in hexadecimal and a line break.
Outcome<std::string> sign_release(std::string_view bytes, const ReleaseSecretKey& key);

// Succeeds when `signature_file` (a ".sig" file's text; trailing blanks and
// line breaks allowed) is a valid signature of `bytes` by one of `keys`.
Outcome<Unit> verify_release(std::string_view bytes, std::string_view signature_file,
                             const std::vector<ReleasePublicKey>& keys);

}  // namespace lumenor
