// Titles and abstracts from the sources as plain text.

#include <gtest/gtest.h>

#include "companion/html_text.h"

namespace lumenor {
namespace {

// Each pair holds an input and the exact text expected from it, so whitespace counts too. A `<`
// followed by a space or a digit stays as text, as in `n < 2^k` and `1<2<3`, while `<br/>`, `</p>`
// and `<li>` each leave one space between words.
TEST(HtmlText, MarkupGoesTextStaysAndALessThanThatOpensNoTagIsKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"Bounds for n < 2^k and m > 3", "Bounds for n < 2^k and m > 3"},
      {"Effects at p<0.05 & 1<2<3", "Effects at p<0.05 & 1<2<3"},
      {"Fish &amp; Chips &lt;i&gt;raw&lt;/i&gt;", "Fish & Chips <i>raw</i>"},
      {"It&#8217;s&nbsp;a &eacute;t&eacute; &apos;x&apos; &#x3B1;", "It\u2019s a \u00e9t\u00e9 'x' \u03b1"},
      {"<jats:title>Abstract</jats:title><jats:p>We bend <jats:italic>light</jats:italic>.</jats:p>",
       "Abstract We bend light."},
      {"one<br/>two</p>three<li>four", "one two three four"},
      {"<script>alert(1)</script><style>p{}</style>kept<!-- note -->", "kept"},
      {"  We study\n  agents.\n", "We study agents."},
      {"Unclosed <b>bold", "Unclosed bold"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(companion::html_to_text(input), expected);
  }
}

TEST(HtmlText, DeepNestingNeitherExhaustsTheStackNorLosesModestDepths) {
  // The spans are never closed, so the nesting is as deep as the count.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<span>";
    return text + "deep";
  };
  EXPECT_EQ(companion::html_to_text(nested(200)), "deep");
  // "deep" has four bytes, so both the whole word and an empty result pass; what matters is that
  // the call returns.
  EXPECT_LE(companion::html_to_text(nested(100000)).size(), 4u) << "past the parser's depth limit the text may go";
}

}  // namespace
}  // namespace lumenor
