/*
 * Checks the functions that turn raw feed fields into display text and links: summaries, author
 * lines, titles and DOIs. Each is a plain call from input to result, mostly run over a table of
 * cases, with no state shared between tests.
 */
#include "app/text_cleanup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumenor {
namespace {

// Tags go before references are decoded, so an escaped tag survives as visible text. Decoding
// happens once: "&amp;lt;" becomes "&lt;" and not "<". Line breaks in the source collapse to a
// space, whereas a new paragraph starts a new line.
TEST(StripHtml, SummariesKeepTheTextAfterALessThanAndDecodeEveryReference) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"a > b", "a > b"},
      {"a < b", "a < b"},
      {"<!-- note -->kept<script>code</script>", "kept"},
      {"&lt;i&gt;x&lt;/i&gt; &quot;q&quot; it&#39;s", "<i>x</i> \"q\" it's"},
      {"&amp;lt;", "&lt;"},
      {"&nbsp;x&apos;&#8217;&AMP;", "x'\u2019&"},
      {"  lead\n\n  trail \n", "lead trail"},
      {"<p>one</p><p>two</p>", "one\ntwo"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(strip_html(c.html), c.text);
  }
}

// Names that contain commas are joined with semicolons to keep them apart. The full list is filled
// only when names were cut, and without a list the single author field is shown as it is.
TEST(AuthorLine, ShowsThreeNamesThenEtAlWithEveryNameForTheTooltip) {
  struct Case {
    std::vector<std::string> authors;
    std::string author;
    std::string shown;
    std::string every;
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{}, "Smith, J.; Doe, A.", "Smith, J.; Doe, A.", ""},
      {{"Ann"}, "Ann", "Ann", ""},
      {{"Ann", "Bob", "Cy"}, "Ann", "Ann, Bob, Cy", ""},
      {{"Ann", "Bob", "Cy", "Di"}, "Ann", "Ann, Bob, Cy et al.", "Ann, Bob, Cy, Di"},
      {{"Okafor, N.", "Lee, B.", "Ito, K.", "Roy, S."}, "Okafor, N.", "Okafor, N.; Lee, B.; Ito, K. et al.",
       "Okafor, N.; Lee, B.; Ito, K.; Roy, S."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EntryView entry;
    entry.author = c.author;
    entry.authors = c.authors;
    const AuthorLine line = author_line(entry);
    EXPECT_EQ(line.shown, c.shown);
    EXPECT_EQ(line.every, c.every);
  }
}

// The line break tag becomes a space here, and the less-than sign before the number is kept as
// text.
TEST(CardTitle, MarkupInATitleIsReadAndStaysOnOneLine) {
  EntryView entry;
  entry.title = "CO<sub>2</sub> capture in <i>E. coli</i>:<br/>a &ldquo;study&rdquo; at p < 0.05";
  EXPECT_EQ(card_title(entry), "CO\u2082 capture in E. coli: a \u201cstudy\u201d at p < 0.05");
}

// Prefixes are matched by exact case and trailing slashes are dropped from a DOI. If nothing
// remains after the prefix, the link is returned as a web link.
TEST(DoiFromEntry, TakesTheDoiFromTheLinkOrFallsBackToAWebLink) {
  struct Case {
    std::optional<std::string> link;
    std::optional<std::string> doi;
  };
  const std::vector<Case> cases = {
      {"10.1000/xyz123/", "10.1000/xyz123"},
      {" https://doi.org/10.1000/ABC/ ", "10.1000/ABC"},
      {"http://doi.org/10.1/a//", "10.1/a"},
      {"https://dx.doi.org/10.2/b", "10.2/b"},
      {"http://dx.doi.org/10.5555/12345678", "10.5555/12345678"},
      {"https://doi.org/ 10.3/c/ ", "10.3/c"},
      {"https://doi.org/", "https://doi.org/"},
      {"https://doi.org/ //", "https://doi.org/ //"},
      {"https://journal.example/article/42/", "https://journal.example/article/42/"},
      {"\xE2\x80\x83http://x.example\xC2\xA0", "http://x.example"},
      {"HTTPS://DOI.ORG/10.1000/ABC", std::nullopt},
      {"doi:10.1000/abc", std::nullopt},
      {"ab", std::nullopt},
      {" 10 ", std::nullopt},
      {"ftp://files.example/paper.pdf", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.value_or("(no link)"));
    EntryView entry;
    // The id and summary hold usable DOIs, so a result taken from either would show up as a
    // mismatch.
    entry.id = "10.9999/not-consulted";
    entry.summary = "https://doi.org/10.9999/not-consulted";
    entry.link = c.link;
    EXPECT_EQ(doi_from_entry(entry), c.doi);
  }
}

}  // namespace
}  // namespace lumenor
