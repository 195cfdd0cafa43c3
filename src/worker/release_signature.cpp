#include "worker/release_signature.h"

#include <sodium.h>

#include "text/utf8.h"

#ifndef LUMENOR_RELEASE_PUBLIC_KEYS
#define LUMENOR_RELEASE_PUBLIC_KEYS ""
#endif

namespace lumenor {
namespace {

static_assert(sizeof(ReleasePublicKey) == crypto_sign_PUBLICKEYBYTES);
static_assert(sizeof(ReleaseSecretKey) == crypto_sign_SECRETKEYBYTES);
using Signature = std::array<unsigned char, crypto_sign_BYTES>;

Outcome<Unit> sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Failure::of("libsodium could not be initialised");
  return Unit{};
}

// Exactly 2 * N hexadecimal characters.
template <std::size_t N>
bool from_hex(std::string_view text, std::array<unsigned char, N>& bytes) {
  if (text.size() != 2 * N) return false;
  std::size_t length = 0;
  const char* end = nullptr;
  return sodium_hex2bin(bytes.data(), N, text.data(), text.size(), nullptr, &length, &end) == 0 && length == N &&
         end == text.data() + text.size();
}

}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string hex(2 * size + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

Outcome<std::vector<ReleasePublicKey>> parse_release_keys(std::string_view text) {
  std::vector<ReleasePublicKey> keys;
  while (!text.empty()) {
    std::size_t separator = text.find_first_of(";,");
    std::string_view piece = trim(text.substr(0, separator));
    text = separator == std::string_view::npos ? std::string_view() : text.substr(separator + 1);
    if (piece.empty()) continue;
    ReleasePublicKey key;
    if (!from_hex(piece, key)) {
      return Failure::of("release key \"" + std::string(piece) + "\" is not 64 hexadecimal characters");
    }
    keys.push_back(key);
  }
  if (keys.size() > 2) return Failure::of("at most two release keys can be trusted at once");
  return keys;
}

Outcome<std::vector<ReleasePublicKey>> built_in_release_keys() {
  return parse_release_keys(LUMENOR_RELEASE_PUBLIC_KEYS);
}

Outcome<ReleaseSecretKey> parse_secret_key(std::string_view text) {
  ReleaseSecretKey key;
  if (!from_hex(trim(text), key)) return Failure::of("a secret key is 128 hexadecimal characters");
  return key;
}

Outcome<ReleaseKeyPair> generate_release_key() {
  if (auto ready = sodium_ready(); !ready) return std::move(ready).failure();
  ReleaseKeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

ReleasePublicKey public_key_of(const ReleaseSecretKey& key) {
  ReleasePublicKey public_key;
  crypto_sign_ed25519_sk_to_pk(public_key.data(), key.data());
  return public_key;
}

Outcome<std::string> sign_release(std::string_view bytes, const ReleaseSecretKey& key) {
  if (auto ready = sodium_ready(); !ready) return std::move(ready).failure();
  Signature signature;
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       key.data());
  return to_hex(signature) + "\n";
}

Outcome<Unit> verify_release(std::string_view bytes, std::string_view signature_file,
                             const std::vector<ReleasePublicKey>& keys) {
  if (auto ready = sodium_ready(); !ready) return std::move(ready).failure();
  if (keys.empty()) return Failure::of("this build trusts no release key");
  Signature signature;
  if (!from_hex(trim(signature_file), signature)) {
    return Failure::of("the signature is not 128 hexadecimal characters");
  }
  for (const ReleasePublicKey& key : keys) {
    if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), key.data()) == 0) {
      return Unit{};
    }
  }
  return Failure::of("the signature was not made by a trusted release key");
}

}  // namespace lumenor
