/*
 * Builds and checks signed statements about release files, with libsodium doing the hashing,
 * signing and hexadecimal work. Signing writes the statement's fields as fixed text, signs exactly
 * those bytes and appends the signature line; verifying cuts the file at that line, checks the
 * signature over the raw text before it, then parses the fields and compares them with the
 * expected ones. One table of labels and member pointers drives writing, parsing, validating and
 * comparing, so these steps share one order and spelling. Signing, verifying and key generation
 * initialise libsodium first.
 */
#include "worker/release_signature.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "text/utf8.h"

#ifndef LUMENOR_RELEASE_PUBLIC_KEYS
#define LUMENOR_RELEASE_PUBLIC_KEYS ""
#endif

namespace lumenor {
namespace {

// The header gives the key sizes as plain numbers and does not include sodium.h. A mismatch stops
// the build here, where otherwise a libsodium call could run past the end of an array.
static_assert(sizeof(ReleasePublicKey) == crypto_sign_PUBLICKEYBYTES);
static_assert(sizeof(ReleaseSecretKey) == crypto_sign_SECRETKEYBYTES);
using Signature = std::array<unsigned char, crypto_sign_BYTES>;

// The static runs sodium_init once, even when several threads arrive together, and its result is
// kept, so a failed start also fails later calls. The test is >= 0 because sodium_init returns 1
// when the library was already initialised.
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
  // With an end pointer given, sodium_hex2bin can report success after stopping at a character
  // that is not hexadecimal. Comparing the length and the end position makes sure the whole text
  // was converted.
  return sodium_hex2bin(bytes.data(), N, text.data(), text.size(), nullptr, &length, &end) == 0 && length == N &&
         end == text.data() + text.size();
}

constexpr std::string_view kStatementHeading = "lumenor release statement\n";
constexpr std::string_view kSignatureLabel = "signature ";

// The statement's fields in their order, each on its own line after its label.
struct Field {
  std::string_view label;
  std::string ReleaseStatement::*value;
};
// The labels and their order are part of the signed bytes. After a change here, existing ".sig"
// files would still pass the signature check but fail in parse_statement.
constexpr Field kFields[] = {{"tag", &ReleaseStatement::tag},
                             {"platform", &ReleaseStatement::platform},
                             {"file", &ReleaseStatement::filename},
                             {"sha256", &ReleaseStatement::sha256}};

// Values go in unescaped: the tag "v0.3.0" becomes the line "tag v0.3.0". A line break inside a
// value would add a line, so sign_release checks the fields before calling this.
std::string statement_text(const ReleaseStatement& statement) {
  std::string text(kStatementHeading);
  for (const Field& field : kFields) {
    text.append(field.label).append(" ").append(statement.*field.value).append("\n");
  }
  return text;
}

// The fields of a statement's text; absent when it is not in the exact form.
std::optional<ReleaseStatement> parse_statement(std::string_view text) {
  if (!text.starts_with(kStatementHeading)) return std::nullopt;
  text.remove_prefix(kStatementHeading.size());
  ReleaseStatement statement;
  for (const Field& field : kFields) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The line must hold the label, one space and at least one more character: for "tag" that is
    // five or more, so "tag v" passes and "tag " does not. The size test comes before the index,
    // which keeps the index within the line.
    if (!line.starts_with(field.label) || line.size() <= field.label.size() + 1 || line[field.label.size()] != ' ') {
      return std::nullopt;
    }
    statement.*field.value = std::string(line.substr(field.label.size() + 1));
  }
  // Anything after the last field is refused, so no signed text goes unread.
  if (!text.empty()) return std::nullopt;
  return statement;
}

}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex also writes a closing zero byte, so the buffer has one extra place that is
  // dropped afterwards: 32 bytes need 65 places and give 64 characters.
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
    // When no separator is left, the piece was the rest of the text and the loop ends. Empty
    // pieces, as from a doubled or trailing separator, are skipped, while one malformed piece
    // fails the whole list.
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

bool can_verify_releases() {
  auto keys = built_in_release_keys();
  // A malformed built-in list gives false, just as an empty one does; install_release reports the
  // reason.
  return keys.ok() && !keys->empty();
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

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(digest);
}

ReleaseStatement statement_of(std::string tag, std::string platform, std::string filename, std::string_view bytes) {
  return ReleaseStatement{std::move(tag), std::move(platform), std::move(filename), sha256_hex(bytes)};
}

Outcome<std::string> sign_release(const ReleaseStatement& statement, const ReleaseSecretKey& key) {
  if (auto ready = sodium_ready(); !ready) return std::move(ready).failure();
  for (const Field& field : kFields) {
    const std::string& value = statement.*field.value;
    // parse_statement would refuse an empty value, and a line break would shift the lines after
    // it, so neither gets signed.
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) {
      return Failure::of("the release's " + std::string(field.label) + " must be one non-empty line");
    }
  }
  const std::string text = statement_text(statement);
  Signature signature;
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key.data());
  // The signature covers the text up to and including the last field's line break, but not the
  // signature line. verify_release has to cut at the same place.
  return text + std::string(kSignatureLabel) + to_hex(signature) + "\n";
}

Outcome<Unit> verify_release(std::string_view signature_file, const ReleaseStatement& expected,
                             const std::vector<ReleasePublicKey>& keys) {
  if (auto ready = sodium_ready(); !ready) return std::move(ready).failure();
  if (keys.empty()) return Failure::of("this build trusts no release key");
  // The leading line break makes the label match only at the start of a line. If that break is at
  // offset 150, the signed text is the first 151 bytes and the hexadecimal digits start at 161,
  // after the ten characters of the label.
  const std::size_t label = signature_file.find("\n" + std::string(kSignatureLabel));
  if (label == std::string_view::npos) return Failure::of("the signature file has no signature line");
  const std::string_view text = signature_file.substr(0, label + 1);
  Signature signature;
  if (!from_hex(trim(signature_file.substr(label + 1 + kSignatureLabel.size())), signature)) {
    return Failure::of("the signature is not 128 hexadecimal characters");
  }
  // One matching key is enough, so while two keys are trusted a file signed by either is accepted.
  const bool signed_by_trusted_key = std::any_of(keys.begin(), keys.end(), [&](const ReleasePublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), key.data()) == 0;
  });
  if (!signed_by_trusted_key) return Failure::of("the signature was not made by a trusted release key");
  // The fields are read after the signature check, so the values quoted in the messages below come
  // from signed text.
  auto statement = parse_statement(text);
  if (!statement) return Failure::of("the signed release statement is not in the expected form");
  for (const Field& field : kFields) {
    const std::string& signed_value = *statement.*field.value;
    const std::string& offered = expected.*field.value;
    // The comparison is exact: a signed "v0.3.0" does not match an offered "0.3.0", and
    // hexadecimal digits must agree in case.
    if (signed_value != offered) {
      return Failure::of("the signed " + std::string(field.label) + " is " + signed_value + ", not " + offered);
    }
  }
  return Unit{};
}

}  // namespace lumenor
