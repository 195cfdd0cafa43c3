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

bool is_ascii(std::string_view text) {
  std::size_t pos = 0;
  for (std::uint64_t word; pos + sizeof word <= text.size(); pos += sizeof word) {
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) return false;
  }
  for (; pos < text.size(); ++pos) {
    if (static_cast<unsigned char>(text[pos]) >= 0x80) return false;
  }
  return true;
}

// Eight ASCII bytes at once: 0x20 is added to each byte from 'A' to 'Z'
// (the sums cannot carry into the next byte).
std::uint64_t lower_ascii_word(std::uint64_t word) {
  const std::uint64_t above_z = word + kEveryByte * (0x7F - 'Z');
  const std::uint64_t from_a = word + kEveryByte * (0x80 - 'A');
  return word | (((from_a ^ above_z) & kHighBits) >> 2);
}

void append_lowercase_ascii(std::string& out, std::string_view text) {
  std::size_t written = out.size();
  out.resize(written + text.size());
  std::size_t pos = 0;
  for (std::uint64_t word; pos + sizeof word <= text.size(); pos += sizeof word, written += sizeof word) {
    std::memcpy(&word, text.data() + pos, sizeof word);
    word = lower_ascii_word(word);
    std::memcpy(out.data() + written, &word, sizeof word);
  }
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    out[written++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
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

}  // namespace

void append_lowercase(std::string& out, std::string_view text) {
  if (is_ascii(text)) {
    append_lowercase_ascii(out, text);
  } else if (is_valid_utf8(text)) {
    append_lowercase_unicode(out, text);
  } else {
    std::string valid(text);
    make_valid_utf8(valid);
    append_lowercase_unicode(out, valid);
  }
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  append_lowercase(out, text);
  return out;
}

bool is_alphanumeric(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(code_point, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace lumenor
