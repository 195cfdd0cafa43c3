// The conventions applied to every parsed item, tested on the parsed model so
// that no document has to be written for each case.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "worker/parsed_feed.h"

namespace lumenor {
namespace {

// Wraps the item in a feed of one, so it stands at position 0 and a fallback identity would read
// "Journal-0". Pass std::nullopt as the title to convert it under an untitled feed.
EntryView convert_one(ParsedItem item, std::optional<std::string> feed_title = "Journal") {
  ParsedFeed feed;
  feed.title = std::move(feed_title);
  feed.items.push_back(std::move(item));
  return to_feed_view(std::move(feed)).entries.at(0);
}

// Leaves every other field at its default, so what a case expects can come only from the title and
// the categories.
ParsedItem titled(std::string title, std::vector<std::string> categories = {}) {
  ParsedItem item;
  item.title = std::move(title);
  item.categories = std::move(categories);
  return item;
}

TEST(EntryConversion, TitleSuffixesGiveConfidenceAndAreRemoved) {
  struct Case {
    std::string raw_title;
    std::vector<std::string> categories;
    std::string title;
    // std::nullopt expects no score at all, which is not the same as a score of zero.
    std::optional<float> confidence;
  };
  // "Study of Y [REF12ab] [90%]" shows the order: the last bracket gives 0.90 and goes, which
  // leaves the reference at the end, and that goes too. 300% is removed without giving a score,
  // while 70000% is not even taken for a suffix. A readable confidence category beats the title,
  // but in case C the last such category is unreadable, so the score falls back to the title's
  // 0.10 and not to the earlier 0.5.
  const std::vector<Case> cases = {
      {"Deep learning for X [85%]", {}, "Deep learning for X", 0.85f},
      {"Study of Y [REF12ab] [90%]", {}, "Study of Y", 0.90f},
      {"Study [REF-12]", {}, "Study [REF-12]", std::nullopt},
      {"Result [300%]", {}, "Result", std::nullopt},
      {"Value [70000%]", {}, "Value [70000%]", std::nullopt},
      {"A [85 %]", {}, "A", 0.85f},
      {"B [85%]", {"confidence:0.42"}, "B", 0.42f},
      {"C [10%]", {"confidence:0.5", "confidence:x"}, "C", 0.10f},
      {"  Leading blanks stay   ", {}, "  Leading blanks stay", std::nullopt},
      {"Trailing blanks after the suffix [7%] \t", {}, "Trailing blanks after the suffix", 0.07f},
      {"Plus sign [+5%]", {}, "Plus sign", 0.05f},
      {"Unicode reference [REF\u00E9\u0661]", {}, "Unicode reference", std::nullopt},
      {"Bare reference [REF]", {}, "Bare reference", std::nullopt},
      {"Lower-case reference [ref12]", {}, "Lower-case reference [ref12]", std::nullopt},
      {"Percent only [%]", {}, "Percent only [%]", std::nullopt},
      {"Negative [-5%]", {}, "Negative [-5%]", std::nullopt},
      {"Empty []", {}, "Empty []", std::nullopt},
      {"No opening bracket 85%]", {}, "No opening bracket 85%]", std::nullopt},
      {"[42%]", {}, "", 0.42f},
      // The confidence looks at the last bracket only; the clean-up stops at the
      // first bracket it cannot remove.
      {"Inner [50%] [note]", {}, "Inner [50%] [note]", std::nullopt},
      {"Kept [note] [REFa1] [60%]", {}, "Kept [note]", 0.60f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_title);
    const EntryView entry = convert_one(titled(c.raw_title, c.categories));
    EXPECT_EQ(entry.title, c.title);
    // The floats are compared exactly. 85 divided by 100 in float gives just 0.85f, as both
    // operands are exact and the quotient is rounded once; a calculation that rounds twice could
    // miss it by the last bit.
    EXPECT_EQ(entry.confidence_score, c.confidence);
  }
}

TEST(EntryConversion, ConfidenceCategoriesReadStandardDecimalFloats) {
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    std::string term;
    std::optional<float> confidence;
  };
  // Everything after the colon must be the number: a blank on either side, a hexadecimal form, a
  // comma or an exponent without digits gives no score. Values are not clamped to 0..1, so 5 and
  // -0.25 pass through. What a float cannot hold becomes infinity (1e40, 1e400) or zero (1e-60),
  // not a missing score.
  const std::vector<Case> cases = {
      {"confidence:0.73", 0.73f},
      {"confidence:1", 1.0f},
      {"confidence:.5", 0.5f},
      {"confidence:5.", 5.0f},
      {"confidence:1e-2", 0.01f},
      {"confidence:-0.25", -0.25f},
      {"confidence:+1E2", 100.0f},
      {"confidence:inf", infinity},
      {"confidence:-Infinity", -infinity},
      {"confidence:1e40", infinity},
      {"confidence:1e-60", 0.0f},
      {"confidence:1e400", infinity},
      {"confidence:", std::nullopt},
      {"confidence: 0.5", std::nullopt},
      {"confidence:0.5 ", std::nullopt},
      {"confidence:0x1p3", std::nullopt},
      {"confidence:1e", std::nullopt},
      {"confidence:.", std::nullopt},
      {"confidence:nan(1)", std::nullopt},
      {"confidence:++1", std::nullopt},
      {"confidence:1,5", std::nullopt},
      {"Confidence:0.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    EXPECT_EQ(convert_one(titled("No suffix", {c.term})).confidence_score, c.confidence);
  }
  // NaN is unequal even to itself, so this case cannot stand in the table above, which compares
  // with EXPECT_EQ.
  const auto nan = convert_one(titled("No suffix", {"confidence:NaN"})).confidence_score;
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(EntryConversion, TheLastReferenceCategoryWins) {
  struct Case {
    std::vector<std::string> categories;
    std::optional<std::string> ref_id;
  };
  // An empty rest after "ref:" is still a reference, the empty string, and differs from having
  // none. A later category of another kind does not reset the one found. The prefix is matched
  // with its case and its colon.
  const std::vector<Case> cases = {
      {{"ref:abc", "ref:def"}, "def"},
      {{"ref:"}, ""},
      {{"ref:abc", "physics"}, "abc"},
      {{"ref", "REF:abc", "reference"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.categories.front());
    EXPECT_EQ(convert_one(titled("T", c.categories)).ref_id, c.ref_id);
  }
}

TEST(EntryConversion, MissingIdentitiesFallBackToTheLinkThenTheFeedTitleAndPosition) {
  ParsedFeed feed;
  feed.title = "Journal";
  // Items 2 and 3 stay empty and so reach the last fallback. Positions count from zero over all
  // items, with or without an identity, hence "Journal-2" for the third.
  feed.items.resize(4);
  feed.items[0].identity = "urn:a";
  feed.items[0].links = {"https://example.org/a"};
  feed.items[1].links = {"https://example.org/b", "https://example.org/b2"};
  const auto view = to_feed_view(feed);
  ASSERT_EQ(view.entries.size(), 4u);
  EXPECT_EQ(view.entries[0]->id, "urn:a");
  EXPECT_EQ(view.entries[1]->id, "https://example.org/b");
  EXPECT_EQ(view.entries[2]->id, "Journal-2");
  EXPECT_EQ(view.entries[3]->id, "Journal-3");

  // The placeholder title goes into the identities as well, not only into the view's title.
  feed.title.reset();
  const auto untitled = to_feed_view(feed);
  EXPECT_EQ(untitled.title, "(untitled feed)");
  EXPECT_EQ(untitled.entries[3]->id, "(untitled feed)-3");
}

// Marks stored under such an id by earlier versions keep matching: the id is
// the first address as the document wrote it, while the card links to the
// alternate address, resolved.
TEST(EntryConversion, AnItemWithoutIdentityIsNamedByItsFirstAddressAsWritten) {
  const struct {
    const char* format;
    std::string document;
    const char* id;
    const char* link;
  } cases[] = {
      {"Atom",
       R"(<feed xmlns="http://www.w3.org/2005/Atom" xml:base="https://example.org/j/"><title>J</title>)"
       R"(<entry><title>A</title><link rel="related" href=" notes/1 "/><link href="papers/1"/></entry></feed>)",
       "notes/1", "https://example.org/j/papers/1"},
      {"RSS",
       R"(<rss version="2.0"><channel><title>J</title><item><title>A</title><link>papers/1</link></item></channel></rss>)",
       "papers/1", "https://feeds.example/papers/1"},
      {"RSS with an Atom link first",
       R"(<rss version="2.0" xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>J</title><item><title>A</title>)"
       R"(<atom:link rel="enclosure" href="/pdf/1"/><link>https://example.org/1</link></item></channel></rss>)",
       "/pdf/1", "https://example.org/1"},
      {"JSON Feed",
       R"({"version": "https://jsonfeed.org/version/1.1", "title": "J", "items": [{"url": "papers/1"}]})",
       "papers/1", "https://feeds.example/papers/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto parsed = read_feed(c.document, "https://feeds.example/rss");
    ASSERT_TRUE(parsed.ok()) << parsed.failure().full();
    const FeedView view = to_feed_view(std::move(parsed).value());
    ASSERT_EQ(view.entries.size(), 1u);
    EXPECT_EQ(view.entries[0]->id, c.id);
    EXPECT_EQ(view.entries[0]->link, c.link);
  }
}

// The conversion does not rank links. Whatever order the reader leaves them in decides which
// address becomes the home.
TEST(EntryConversion, FeedHomeIsTheFirstLinkWhateverItsRelation) {
  ParsedFeed feed;
  EXPECT_EQ(to_feed_view(feed).home, std::nullopt);
  feed.links = {"https://example.org/feed.xml", "https://example.org/"};
  EXPECT_EQ(to_feed_view(feed).home, "https://example.org/feed.xml");
}

TEST(EntryConversion, FieldsTakeTheFirstValueOrTheirFallBack) {
  ParsedItem item;
  item.links = {"https://example.org/1", "https://example.org/2"};
  item.authors = {"Ann", "Bob"};
  // With no publication date the update date stands in for it; once both are set below, the
  // publication date wins.
  item.updated = Timestamp{200, 0};
  EntryView entry = convert_one(item);
  EXPECT_EQ(entry.title, "(untitled)");
  EXPECT_EQ(entry.link, "https://example.org/1");
  EXPECT_EQ(entry.author, "Ann");
  EXPECT_EQ(entry.summary, "");
  EXPECT_EQ(entry.published, Timestamp(200, 0));
  EXPECT_TRUE(entry.corpus.starts_with("(untitled) ")) << entry.corpus;

  item.published = Timestamp{100, 0};
  EXPECT_EQ(convert_one(item).published, Timestamp(100, 0));

  entry = convert_one(ParsedItem{});
  EXPECT_EQ(entry.link, std::nullopt);
  EXPECT_EQ(entry.author, "");
  EXPECT_EQ(entry.published, std::nullopt);
}

TEST(EntryConversion, CorpusIsTheLowerCasedCleanTitleSummaryLinkAndAuthor) {
  struct Case {
    std::string name;
    std::string title;
    std::optional<std::string> summary;
    std::vector<std::string> links;
    std::vector<std::string> authors;
    std::string corpus;
  };
  const std::vector<Case> cases = {
      {"every part",
       "\u00DCber ALLES [85%]",
       "<B>Sum</B>",
       {"HTTPS://Example.org/A"},
       {"\u0130lker \u0391\u03A3"},
       "\u00FCber alles <b>sum</b> https://example.org/a i\u0307lker \u03B1\u03C2"},
      {"no link, no author", "T", "S", {}, {}, "t s"},
      {"empty summary keeps its space", "T", std::nullopt, {}, {}, "t "},
      {"link without author", "T", std::nullopt, {"L"}, {}, "t  l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedItem item = titled(c.title);
    item.summary = c.summary;
    item.links = c.links;
    item.authors = c.authors;
    EXPECT_EQ(convert_one(item).corpus, c.corpus);
  }
}

TEST(EntryConversion, EveryItemIsConvertedInOrder) {
  ParsedFeed feed;
  // Each title carries its index, so the count and both ends show a lost item or a reversed order.
  for (int i = 0; i < 2'500; ++i) feed.items.push_back(titled("Item " + std::to_string(i)));
  const auto view = to_feed_view(std::move(feed));
  ASSERT_EQ(view.entries.size(), 2'500u);
  EXPECT_EQ(view.entries.front()->title, "Item 0");
  EXPECT_EQ(view.entries.back()->title, "Item 2499");
}

}  // namespace
}  // namespace lumenor
