/*
 * Collects the non-ASCII characters of UTF-8 text in a bitmap with one bit per code point, and
 * reads it back as runs. Both add functions report whether the set grew.
 */
#include "text/code_points.h"

#include <cstdint>
#include <cstring>

namespace lumenor {
namespace {

// Eight bytes at once: true when none has its high bit set.
bool all_ascii(const char* bytes) {
  std::uint64_t word = 0;
  // memcpy because the address may not be aligned for a 64-bit read.
  std::memcpy(&word, bytes, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool CodePointSet::add_text(std::string_view text) {
  bool added = false;
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size && all_ascii(data + i)) {
      i += 8;
      continue;
    }
    const auto lead = static_cast<unsigned char>(data[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Two- and three-byte sequences are the plane the toolkit draws; longer
    // ones and stray bytes are skipped.
    char32_t code_point = 0;
    std::size_t length = 0;
    if ((lead & 0xE0) == 0xC0) {
      code_point = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      code_point = lead & 0x0F;
      length = 3;
    } else {
      ++i;
      continue;
    }
    // At most one byte can follow the lead here, too few for another character that counts.
    if (i + length > size) break;
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(data[i + k]);
      valid = valid && (next & 0xC0) == 0x80;
      // For é, bytes C3 A9: 3 shifted by six is 0xC0, and 0x29 makes it 0xE9.
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (!valid) {
      // Only one byte is skipped, so that in E2 C3 A9 the é after the stray lead is still found.
      ++i;
      continue;
    }
    // The lower bound drops overlong forms such as C1 81, which decodes to 0x41. Three bytes reach
    // 0xFFFF at most, so the index stays in range.
    if (code_point >= 0x80 && !bits_.test(code_point)) {
      bits_.set(code_point);
      added = true;
    }
    i += length;
  }
  return added;
}

bool CodePointSet::add(const CodePointSet& other) {
  // Must be worked out before the merge, after which nothing would differ.
  const bool added = (other.bits_ & ~bits_).any();
  bits_ |= other.bits_;
  return added;
}

std::vector<std::pair<char32_t, char32_t>> CodePointSet::ranges() const {
  std::vector<std::pair<char32_t, char32_t>> runs;
  for (char32_t c = 0x80; c < kSize; ++c) {
    if (!bits_.test(c)) continue;
    if (!runs.empty() && runs.back().second + 1 == c) {
      runs.back().second = c;
    } else {
      runs.emplace_back(c, c);
    }
  }
  return runs;
}

}  // namespace lumenor
