/*
 * Pins down two Unicode helpers with tables of cases: to_lowercase over whole UTF-8 strings, where
 * context and changes of length matter, and is_alphanumeric over single code points.
 */
#include "text/text_case.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumenor {
namespace {

TEST(Lowercase, MapsEveryScriptWithTheSpecialCasesOfFullLowerCasing) {
  struct Case {
    std::string name;
    std::string text;
    std::string lower;
  };
  // Capital sigma depends on its neighbours: it becomes the final form U+03C2 after a cased letter
  // when no cased letter follows, and U+03C3 otherwise, as when it stands alone. Case-ignorable
  // characters are looked through on both sides, so a letter behind U+00B7 still keeps the inner
  // form. Some mappings change the byte count: U+212A shrinks from three bytes to one, U+023A
  // grows from two to three. Each byte of the invalid sequences yields its own U+FFFD, so E2 82
  // gives two.
  const std::vector<Case> cases = {
      {"ASCII", "Deep LEARNING, 42 [85%]", "deep learning, 42 [85%]"},
      {"Latin", "\u00C9COLE \u00D1and\u00FA \u0178 \u1E9E", "\u00E9cole \u00F1and\u00FA \u00FF \u00DF"},
      {"Cyrillic and Armenian", "\u041C\u041E\u0421\u041A\u0412\u0410 \u0531",
       "\u043C\u043E\u0441\u043A\u0432\u0430 \u0561"},
      {"outside the BMP", "\U00010400\U0001E900", "\U00010428\U0001E922"},
      {"dotted capital I", "\u0130STANBUL", "i\u0307stanbul"},
      {"sigma ending a word", "\u039F\u0394\u039F\u03A3 \u039F\u0394\u039F\u03A3.",
       "\u03BF\u03B4\u03BF\u03C2 \u03BF\u03B4\u03BF\u03C2."},
      {"sigma inside a word", "\u03A3\u0391\u03A3\u0391", "\u03C3\u03B1\u03C3\u03B1"},
      {"sigma alone", "\u03A3", "\u03C3"},
      {"sigma after a mark and before an apostrophe", "\u0391\u0301\u03A3'", "\u03B1\u0301\u03C2'"},
      {"sigma after a case-ignorable psili", "\u0391\u1FBF\u03A3", "\u03B1\u1FBF\u03C2"},
      {"sigma before a cased letter behind a case-ignorable", "\u0391\u03A3\u00B7\u0391", "\u03B1\u03C3\u00B7\u03B1"},
      {"mixed with ASCII", "REF \u00C9T\u00C9 2024", "ref \u00E9t\u00E9 2024"},
      {"mappings that change the length", "\u212A\u2126 \u023A: ALPHA-\u0391 BETA",
       "k\u03C9 \u2C65: alpha-\u03B1 beta"},
      {"dotted capital I after a long ASCII run", "Long title of the article in \u0130zmir", "long title of the article in i\u0307zmir"},
      {"invalid UTF-8 becomes U+FFFD",
       "A\xFF\xC3"
       "B\xE2\x82",
       "a\uFFFD\uFFFDb\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lowercase(c.text), c.lower);
  }
}

TEST(Alphanumeric, CountsEveryLetterAndEveryKindOfNumber) {
  // Numbers go beyond decimal digits: the Roman numeral U+2167 and the superscript U+00B2 count
  // too, while a combining mark such as U+0301 does not.
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},      {U'Z', true},      {U'7', true},      {U'\u00E9', true},  {U'\u0416', true},
      {U'\u4E2D', true}, {U'\u0661', true}, {U'\u2167', true}, {U'\u00B2', true},  {U'\u3251', true},
      {U'\u2473', true}, {U'\U0001F10C', true}, {U'\u0301', false}, {U' ', false}, {U'-', false},
      {U'%', false},     {U'\u00B7', false}, {U'\U0001F600', false},
  };
  for (const auto& [code_point, expected] : cases) {
    // The cast lets a failure print the code point as a hexadecimal number.
    EXPECT_EQ(is_alphanumeric(code_point), expected) << std::hex << static_cast<std::uint32_t>(code_point);
  }
}

}  // namespace
}  // namespace lumenor
