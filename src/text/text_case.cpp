#include "text/text_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "text/utf8.h"

namespace lumenor {
namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Eight ASCII bytes at once: 0x20 is added to each byte from 'A' to 'Z'
// (the sums cannot carry into the next byte).
std::uint64_t lower_ascii_word(std::uint64_t word) {
  const std::uint64_t above_z = word + kEveryByte * (0x7F - 'Z');
  const std::uint64_t from_a = word + kEveryByte * (0x80 - 'A');
  return word | (((from_a ^ above_z) & kHighBits) >> 2);
}

// ICU's full lower-casing of the root locale, straight from UTF-8 to UTF-8:
// special mappings such as U+0130, and a final sigma decided by its context.
void append_lowercase_unicode(std::string& out, std::string_view valid_utf8) {
  // ICU measures text in 32-bit lengths; no text the program keeps comes near that.
  if (valid_utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    out.append(valid_utf8);
    return;
  }
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(valid_utf8.size()));
  UErrorCode error = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid_utf8.data(), static_cast<std::int32_t>(valid_utf8.size())),
                            sink, nullptr, error);
}

enum class SimpleLowercase : std::uint8_t { kDone, kSpecial, kInvalid };

// Lower-cases code point by code point, ASCII eight bytes at a time. Outside
// İ and Σ, the root locale's full lower-casing is each code point's simple
// mapping; stops, leaving `out` as it was, at either of them or at invalid
// UTF-8.
SimpleLowercase append_lowercase_simple(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  // Room for the text as long as it is; a mapping that lengthens it grows
  // the room.
  out.resize(start + text.size());
  std::size_t written = start;
  std::size_t pos = 0;
  while (pos < text.size()) {
    for (std::uint64_t word; pos + sizeof word <= text.size(); pos += sizeof word, written += sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kHighBits) != 0) break;
      word = lower_ascii_word(word);
      std::memcpy(out.data() + written, &word, sizeof word);
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
      const char c = text[pos++];
      out[written++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    if (pos == text.size()) break;
    const std::size_t lead = pos;
    const char32_t code_point = decode_utf8(text, pos);
    const bool invalid = code_point == kReplacementCharacter && pos == lead + 1;
    if (invalid || code_point == 0x130 || code_point == 0x3A3) {
      out.resize(start);
      return invalid ? SimpleLowercase::kInvalid : SimpleLowercase::kSpecial;
    }
    char bytes[kLongestUtf8Sequence];
    const std::size_t length = encode_utf8(static_cast<char32_t>(u_tolower(static_cast<UChar32>(code_point))), bytes);
    const std::size_t room = written + length + (text.size() - pos);
    if (room > out.size()) out.resize(room);
    std::memcpy(out.data() + written, bytes, length);
    written += length;
  }
  out.resize(written);
  return SimpleLowercase::kDone;
}

}  // namespace

bool append_lowercase_if_valid(std::string& out, std::string_view text) {
  switch (append_lowercase_simple(out, text)) {
    case SimpleLowercase::kDone:
      return true;
    case SimpleLowercase::kSpecial:
      if (!is_valid_utf8(text)) return false;
      append_lowercase_unicode(out, text);
      return true;
    case SimpleLowercase::kInvalid:
      break;
  }
  return false;
}

void append_lowercase(std::string& out, std::string_view text) {
  if (append_lowercase_if_valid(out, text)) return;
  std::string valid(text);
  make_valid_utf8(valid);
  append_lowercase_if_valid(out, valid);
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  append_lowercase(out, text);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_alphanumeric(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(code_point, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace lumenor
