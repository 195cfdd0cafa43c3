#pragma once

// The set of characters some text uses, so that fonts can be built with the
// glyphs it needs and no others.

#include <bitset>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenor {

// Code points of the Basic Multilingual Plane, the characters the interface
// toolkit draws; ASCII is left out, since every font carries it.
class CodePointSet {
 public:
  // Adds the characters of UTF-8 text; true when one of them was new.
  bool add_text(std::string_view text);
  // Adds another set; true when it held a character this one lacked.
  bool add(const CodePointSet& other);
  bool contains(char32_t code_point) const { return code_point < kSize && bits_.test(code_point); }
  bool empty() const { return bits_.none(); }
  // Runs of consecutive characters, as [first, last] pairs in ascending order.
  std::vector<std::pair<char32_t, char32_t>> ranges() const;

 private:
  static constexpr char32_t kSize = 0x10000;
  std::bitset<kSize> bits_;
};

}  // namespace lumenor
