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

}  // namespace
}  // namespace lumenor
