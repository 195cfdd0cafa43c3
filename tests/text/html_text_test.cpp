// HTML fragments of the shapes journal feeds send, as the text a person reads.

#include "text/html_text.h"

#include <gtest/gtest.h>

#include "models/article_text.h"

#include <string>
#include <utility>

namespace lumenor {
namespace {

using Case = std::pair<const char*, const char*>;

// Each pair is a fragment and the exact text expected from it. The trace names the fragment when a
// check fails, and EXPECT rather than ASSERT lets the remaining pairs run.
void expect_text(std::initializer_list<Case> cases, TextLayout layout = TextLayout::kLines) {
  for (const auto& [html, text] : cases) {
    SCOPED_TRACE(html);
    EXPECT_EQ(html_to_text(html, layout), text);
  }
}

// Digits, signs and the n of (n+1) turn into Unicode superscripts or subscripts, while the letters
// of max come out plain. A reference inside the tag is decoded first, so &minus;9 becomes a raised
// minus and nine. A less-than sign opens a tag only when a tag really follows: in "a<b, a <= b"
// the comma after b rules it out, even though a > stands later in the text.
TEST(HtmlText, FormulasItalicsAndStatisticsReadAsWritten) {
  expect_text({
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"H<sub>2</sub>O and CO<sub>2</sub> at 10<sup>-3</sup> Pa", "H\u2082O and CO\u2082 at 10\u207b\u00b3 Pa"},
      {"x<sup>2</sup> + y<sup>(n+1)</sup> = z<sub>max</sub>", "x\u00b2 + y\u207dn\u207a\u00b9\u207e = zmax"},
      {"Ca<sup>2+</sup>, 10<sup>&minus;9</sup>, SO<sub>4</sub><sup>2&#x2212;</sup>",
       "Ca\u00b2\u207a, 10\u207b\u2079, SO\u2084\u00b2\u207b"},
      {"<i>Escherichia coli</i> strain <em>K-12</em>", "Escherichia coli strain K-12"},
      {"Effects at p < 0.05 and p<0.001 with n>30", "Effects at p < 0.05 and p<0.001 with n>30"},
      {"a<b, a <= b, 1<2<3, x < y > z", "a<b, a <= b, 1<2<3, x < y > z"},
      {"ends with a<b", "ends with a<b"},
      {"Bounds for n < 2^k", "Bounds for n < 2^k"},
  });
}

// Decoding is a single pass: &amp;lt; gives &lt; and stops there. Without a semicolon the longest
// legacy name counts, so &notit; is the not sign followed by "it;". Numbers 150 and 146 give the
// dash and quote that Windows-1252 has there. Zero, a control character, a surrogate and values
// past U+10FFFF each give U+FFFD; 99999999999 does not fit in 32 bits, so the number must not wrap
// round into a valid character.
TEST(HtmlText, EveryNamedAndNumericReferenceIsDecoded) {
  expect_text({
      {"Fish &amp; Chips", "Fish & Chips"},
      {"&lt;i&gt;raw&lt;/i&gt; stays text", "<i>raw</i> stays text"},
      {"&amp;lt; is decoded once", "&lt; is decoded once"},
      {"It&#8217;s 1990&ndash;2000 &mdash; &eacute;t&eacute; &apos;x&apos; &#x3B1;&#X3b2;",
       "It\u2019s 1990\u20132000 \u2014 \u00e9t\u00e9 'x' \u03b1\u03b2"},
      {"&alpha;&Beta;&le;&NotGreaterFullEqual;&fjlig;&CounterClockwiseContourIntegral;",
       "\u03b1\u0392\u2264\u2267\u0338fj\u2233"},
      {"&copy 2024 &notit; &amplifier", "\u00a9 2024 \u00acit; &lifier"},
      {"&#150;&#146;&#0;&#1;&#xD800;&#x110000;&#99999999999;", "\u2013\u2019\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"&#169 no semicolon", "\u00a9 no semicolon"},
      {"AT&T & Co &unknown; &#; &#x; &", "AT&T & Co &unknown; &#; &#x; &"},
  });
}

// Block ends that coincide make one line break, not several: the two closing divs and the p before
// "tail" give a single one. A p directly inside an li stays on the bullet's line, cells of a row
// are parted by a space, and a prefix such as jats: does not hide the tag's meaning. No-break
// spaces collapse like ordinary ones.
TEST(HtmlText, BlocksBecomeLinesAndListItemsBullets) {
  expect_text({
      {"<p>Graphene.</p><p>Keywords: carbon</p>", "Graphene.\nKeywords: carbon"},
      {"one<br/>two<br>three", "one\ntwo\nthree"},
      {"<h2>Abstract</h2><div><div><p>Nested</p></div></div>tail", "Abstract\nNested\ntail"},
      {"Keywords:<ul><li>graphene</li><li><p>boron nitride</p></li></ul>",
       "Keywords:\n\u2022 graphene\n\u2022 boron nitride"},
      {"<blockquote>quoted</blockquote><table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
       "quoted\na b\nc"},
      {"<jats:title>Abstract</jats:title><jats:p>We bend <jats:italic>light</jats:italic>.</jats:p>",
       "Abstract\nWe bend light."},
      {"  We study\n  agents.&nbsp;&nbsp;Then\u00a0more.\n", "We study agents. Then more."},
  });
}

// Inside a script, "a<b" must not be taken for a tag, and the end tag matches in any case and with
// a space before its >. An unclosed comment or script swallows the rest, whereas CDATA content is
// kept as literal text.
TEST(HtmlText, ScriptsStylesCommentsAndAnnotationsGoWithTheirContent) {
  expect_text({
      {"<script>if (a<b) alert(1)</script><style>p{}</style>kept<!-- note -->", "kept"},
      {"a<SCRIPT type=x>hidden</Script >b", "ab"},
      {"<math><mi>x</mi><annotation encoding=\"application/x-tex\">x</annotation></math>", "x"},
      {"<mml:math><mml:mi>y</mml:mi><mml:annotation>y</mml:annotation></mml:math>!", "y!"},
      {"before<!-- never closed", "before"},
      {"<?xml version=\"1.0\"?><!DOCTYPE html>text", "text"},
      {"<![CDATA[a < b & c]]>", "a < b & c"},
      {"<script>never closed", ""},
  });
}

// A > inside a quoted attribute does not end the tag, but a quote that never closes turns the
// whole tag back into text. A lone lead byte \xC2 becomes U+FFFD by itself; it must not join with
// what follows the removed tag. The expected literal there is split in two because "\xbd" followed
// by b would be read as one longer hex escape.
TEST(HtmlText, BrokenMarkupKeepsItsText) {
  expect_text({
      {"Unclosed <b>bold", "Unclosed bold"},
      {"<a href=\"x>y\" title='q'>link</a> after", "link after"},
      {"<a href=\"unterminated>text", "<a href=\"unterminated>text"},
      {"<p", "<p"},
      {"</p> stray end and </ gap", "stray end and </ gap"},
      {"</sub>after<sup>2", "after\u00b2"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xC2<b>bold</b> \xC2", "cut \xef\xbf\xbd" "bold \xef\xbf\xbd"},
      {"<img src=x>", ""},
  });
}

// In the one-line layout, line breaks, blocks and newlines shrink to single spaces and list items
// lose their bullets.
TEST(HtmlText, TitlesStayOnOneLine) {
  expect_text({
      {"A <i>title</i><br/>over <p>lines</p>", "A title over lines"},
      {"<ul><li>no</li><li>bullets</li></ul>", "no bullets"},
      {"CO<sub>2</sub>\n capture", "CO\u2082 capture"},
  },
              TextLayout::kOneLine);
}

// The semicolon is part of the name looked up, so "amp;" and "amp" are separate entries, and an
// empty name finds nothing.
TEST(HtmlText, EveryTableEntryIsFoundByItsName) {
  EXPECT_EQ(named_character_reference("amp;"), "&");
  EXPECT_EQ(named_character_reference("amp"), "&");
  EXPECT_EQ(named_character_reference("zwnj;"), "\u200c");
  EXPECT_EQ(named_character_reference("AElig"), "\u00c6");
  EXPECT_FALSE(named_character_reference("alpha").has_value()) << "not a legacy name: needs its semicolon";
  EXPECT_FALSE(named_character_reference("").has_value());
}

TEST(ArticleText, FontsAreAskedForTheCharactersCardsShowNotTheMarkup) {
  EntryView entry;
  entry.title = "CO<sub>2</sub> uptake";
  entry.summary = "x<sup>2</sup> &alpha; &#x2014;";
  entry.authors = {"Ann", "Zo\u00eb"};
  FeedView view{"Feed", std::nullopt, {entry}};
  CodePointSet code_points;
  add_article_text(code_points, view);
  // The first four characters appear nowhere in the raw fields: U+2082 comes from <sub>2</sub>,
  // U+2014 from &#x2014;. The last stands as it is in an author's name.
  for (const char32_t shown : {0x2082, 0x00B2, 0x03B1, 0x2014, 0x00EB}) {
    SCOPED_TRACE(static_cast<unsigned>(shown));
    EXPECT_TRUE(code_points.contains(shown));
  }
}

TEST(HtmlText, HostileFragmentsCostLinearTime) {
  // Each of these would be quadratic if a failed tag were scanned to the end.
  for (const std::string unit : {"<a x=\"", "<a ", "<!", "&#x", "<sub>", "</"}) {
    // The fragment is repeated up to 1 MiB, where quadratic work would take around 10^12 steps and
    // show as a test that hardly ends. The assertion itself limits size alone: one byte may grow
    // to three, as \xff does when it becomes U+FFFD.
    std::string html;
    while (html.size() < (std::size_t{1} << 20)) html += unit;
    SCOPED_TRACE(unit);
    EXPECT_LE(html_to_text(html).size(), html.size() * 3);
  }
}

}  // namespace
}  // namespace lumenor
