#include "text/text_case.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "text/utf8.h"

namespace lumenor {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;

// The C.UTF-8 character tables of glibc carry the Unicode case mappings and
// classes; where that locale is missing only ASCII letters change case.
locale_t unicode_ctype() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t lower_of(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const locale_t locale = unicode_ctype();
  if (locale == nullptr) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const locale_t locale = unicode_ctype();
  if (locale == nullptr) return false;
  const auto wc = static_cast<wint_t>(c);
  return iswlower_l(wc, locale) || iswupper_l(wc, locale) || towlower_l(wc, locale) != wc ||
         towupper_l(wc, locale) != wc;
}

struct Range {
  char32_t first;
  char32_t last;
};

// Marks, format characters, modifiers and the apostrophes and points that may
// sit inside a word: the characters skipped when deciding whether a sigma ends one.
constexpr std::array kCaseIgnorable = {
    Range{0x0027, 0x0027}, Range{0x002E, 0x002E},   Range{0x003A, 0x003A},   Range{0x005E, 0x005E},
    Range{0x0060, 0x0060}, Range{0x00A8, 0x00A8},   Range{0x00AD, 0x00AD},   Range{0x00AF, 0x00AF},
    Range{0x00B4, 0x00B4}, Range{0x00B7, 0x00B8},   Range{0x02B0, 0x036F},   Range{0x0374, 0x0375},
    Range{0x037A, 0x037A}, Range{0x0384, 0x0385},   Range{0x0387, 0x0387},   Range{0x0483, 0x0489},
    Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF},   Range{0x200B, 0x200F},   Range{0x2018, 0x2019},
    Range{0x2024, 0x2024}, Range{0x2027, 0x2027},   Range{0x202A, 0x202E},   Range{0x2060, 0x2064},
    Range{0x20D0, 0x20FF}, Range{0xFE00, 0xFE0F},   Range{0xFE20, 0xFE2F},   Range{0xFEFF, 0xFEFF},
    Range{0xFF07, 0xFF07}, Range{0xFF0E, 0xFF0E},   Range{0xFF1A, 0xFF1A},   Range{0xFF3E, 0xFF3E},
    Range{0xFF40, 0xFF40}, Range{0xE0001, 0xE0001}, Range{0xE0020, 0xE007F}, Range{0xE0100, 0xE01EF},
};

bool is_case_ignorable(char32_t c) {
  for (const Range& range : kCaseIgnorable) {
    if (c < range.first) return false;
    if (c <= range.last) return true;
  }
  return false;
}

// A capital sigma at byte `start` (`length` bytes) ends a word when a cased
// letter precedes it and none follows, case-ignorable characters skipped.
bool is_final_sigma(std::string_view text, std::size_t start, std::size_t length) {
  bool cased_before = false;
  for (std::size_t end = start; end > 0;) {
    const char32_t c = decode_utf8_backwards(text, end);
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t pos = start + length; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

constexpr char32_t kTwoByteLimit = 0x800;
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Eight ASCII bytes at once: 0x20 is added to each byte from 'A' to 'Z'
// (the sums cannot carry into the next byte).
std::uint64_t lower_ascii_word(std::uint64_t word) {
  const std::uint64_t above_z = word + kEveryByte * (0x7F - 'Z');
  const std::uint64_t from_a = word + kEveryByte * (0x80 - 'A');
  return word | (((from_a ^ above_z) & kHighBits) >> 2);
}

// The mappings of every two-byte code point, looked up once.
const std::array<char32_t, kTwoByteLimit>& two_byte_lowercase() {
  static const auto table = [] {
    std::array<char32_t, kTwoByteLimit> mapping{};
    for (char32_t c = 0; c < kTwoByteLimit; ++c) mapping[c] = lower_of(c);
    return mapping;
  }();
  return table;
}

}  // namespace

void append_lowercase(std::string& out, std::string_view text) {
  // Lower-casing rarely changes the length; the buffer grows when it does.
  std::size_t written = out.size();
  out.resize(written + text.size() + kLongestUtf8Sequence);
  const auto make_room = [&](std::size_t bytes) {
    if (written + bytes > out.size()) out.resize(std::max(written + bytes, out.size() * 2));
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint64_t word;
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kHighBits) == 0) {
        word = lower_ascii_word(word);
        make_room(sizeof word);
        std::memcpy(out.data() + written, &word, sizeof word);
        written += sizeof word;
        pos += sizeof word;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      make_room(1);
      out[written++] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    make_room(kLongestUtf8Sequence + 1);
    if (c == kCapitalIWithDot) {
      std::memcpy(out.data() + written, "i\xCC\x87", 3);
      written += 3;
      continue;
    }
    char32_t lower;
    if (c == kCapitalSigma) {
      lower = is_final_sigma(text, start, pos - start) ? kFinalSigma : kSmallSigma;
    } else if (c < kTwoByteLimit) {
      lower = two_byte_lowercase()[c];
    } else {
      lower = lower_of(c);
    }
    written += encode_utf8(lower, out.data() + written);
  }
  out.resize(written);
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  append_lowercase(out, text);
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // glibc counts letters, marks of letters and decimal digits; the common
  // superscript, fraction and circled numbers are numbers too.
  if (c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE) || c == 0x2070 || (c >= 0x2074 && c <= 0x2079) ||
      (c >= 0x2080 && c <= 0x2089) || (c >= 0x2150 && c <= 0x2189) || (c >= 0x2460 && c <= 0x249B) ||
      (c >= 0x24EA && c <= 0x24FF) || (c >= 0x2776 && c <= 0x2793)) {
    return true;
  }
  const locale_t locale = unicode_ctype();
  if (locale == nullptr) return false;
  return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

}  // namespace lumenor
