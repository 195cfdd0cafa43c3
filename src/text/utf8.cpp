/*
 * Converts between UTF-8 bytes and code points, and builds validation, repair and white-space
 * trimming on that. Decoding forwards decides what counts as well formed; decoding backwards,
 * validating, repairing and trimming all go through it, so they agree on which bytes are invalid.
 * The caller owns the position, and a decode moves it by at least one byte, so loops over a string
 * end. Validation runs first in a repair, which leaves valid text alone.
 */
#include "text/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lumenor {

// Needs pos < text.size(), since the lead byte is read unchecked.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t code_point;
  char32_t minimum;
  // The lead byte gives the length and the smallest value that length may carry. C0 and C1 could
  // only start overlong forms and F5 upwards only values past U+10FFFF, so they fall through to
  // the error branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return kReplacementCharacter;
  }
  if (text.size() - pos < length) {
    ++pos;
    return kReplacementCharacter;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_utf8_continuation(static_cast<char>(byte))) {
      ++pos;
      return kReplacementCharacter;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    ++pos;
    return kReplacementCharacter;
  }
  pos += length;
  return code_point;
}

char32_t decode_utf8_backwards(std::string_view text, std::size_t& end) {
  // Needs end > 0. It steps back over at most three continuation bytes to a possible lead byte.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_utf8_continuation(text[start])) --start;
  std::size_t pos = start;
  const char32_t code_point = decode_utf8(text, pos);
  // The sequence must stop exactly at end. For "a" followed by a stray 0x80, decoding starts at
  // "a" and stops one byte short, so only the stray byte is consumed.
  if (pos != end) {
    --end;
    return kReplacementCharacter;
  }
  end = start;
  return code_point;
}

std::size_t encode_utf8(char32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t code_point) {
  char bytes[kLongestUtf8Sequence];
  out.append(bytes, encode_utf8(code_point, bytes));
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skip ASCII 32 or eight bytes at a time, then straight to the first byte
    // that is not ASCII.
    std::uint64_t word;
    if (text.size() - pos >= 4 * sizeof word) {
      std::uint64_t words[4];
      std::memcpy(words, text.data() + pos, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
        pos += sizeof words;
        continue;
      }
    }
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      const std::uint64_t high_bits = word & 0x8080808080808080ULL;
      if (high_bits == 0) {
        pos += sizeof word;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // On little-endian machines the lowest set high bit belongs to the earliest non-ASCII
        // byte: bit 23 gives 23 / 8 = 2 bytes to skip.
        pos += static_cast<std::size_t>(std::countr_zero(high_bits)) / 8;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // A genuine U+FFFD in the text is three bytes long, so only a one-byte advance marks an error.
    if (decode_utf8(text, pos) == kReplacementCharacter && pos == start + 1) return false;
  }
  return true;
}

void make_valid_utf8(std::string& text) {
  if (is_valid_utf8(text)) return;
  std::string repaired;
  repaired.reserve(text.size() + 16);
  std::size_t pos = 0;
  while (pos < text.size()) append_utf8(repaired, decode_utf8(text, pos));
  text = std::move(repaired);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t before = end;
    // An invalid byte decodes to U+FFFD, which is not white space, so trimming stops there.
    if (!is_white_space(decode_utf8_backwards(text, before))) break;
    end = before;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t after = start;
    if (!is_white_space(decode_utf8(text, after))) break;
    start = after;
  }
  return trim_end(text.substr(start));
}

}  // namespace lumenor
