// Hostile documents stay bounded: attribute floods are refused before the XML
// parser sees them, and item floods and huge fields keep what the records
// need, within the document's size plus 64 MB of resident memory.

#include <string>

#include <gtest/gtest.h>

#include "support/resident_memory.h"
#include "support/xml_events.h"
#include "worker/feed_parser.h"
#include "worker/parsed_feed.h"
#include "worker/xml_document.h"

namespace lumenor {
namespace {

constexpr long long kMemoryAllowance = 64'000'000;

using testing::kMeasuresMemory;
using testing::peak_growth;

std::string error_of(const std::string& document) {
  auto view = parse_feed(document);
  EXPECT_FALSE(view.ok());
  return view ? std::string() : view.failure().outermost();
}

TEST(FeedBounds, AttributeAndNamespaceFloodsAreRefusedBeforeParsing) {
  std::string attributes = "<rss version=\"2.0\"><channel";
  for (int i = 0; i < 80'000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  attributes += "><title>T</title></channel></rss>";
  std::string declarations = "<rss version=\"2.0\"><channel";
  for (int i = 0; i < 200'000; ++i) declarations += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
  declarations += "/></rss>";
  std::string defaults = "<!DOCTYPE rss [";
  for (int i = 0; i < 100'000; ++i) defaults += "<!ATTLIST channel xmlns:p" + std::to_string(i) + " CDATA \"urn:x\">";
  defaults += "]><rss version=\"2.0\"><channel/></rss>";

  EXPECT_EQ(error_of(attributes), "XML parse error: element <channel> has more than 256 attributes");
  EXPECT_EQ(error_of(declarations), "XML parse error: element <channel> has more than 256 namespace declarations");
  EXPECT_EQ(error_of(defaults), "XML parse error: more than 256 attribute declarations");

  // Wherever libxml2 could read a start tag after an error, the tag is
  // checked: after a "<" in a value, or in a comment it gives up on.
  std::string flood;
  for (int i = 0; i < 300; ++i) flood += " a" + std::to_string(i) + "=''";
  for (const std::string& hidden : {"<x y='<z" + flood + "/>'/>", "<!-- \x01 <z" + flood + "/> -->"}) {
    EXPECT_EQ(error_of("<rss version=\"2.0\"><channel>" + hidden + "</channel></rss>"),
              "XML parse error: element <z> has more than 256 attributes");
  }
  // A wide document is checked by its characters: two whose bytes read as
  // "<!--" open no comment.
  std::string wide;
  for (const char c : "<rss version=\"2.0\"><channel>" + std::string("\x01\x02") + "<z" + flood + "/></channel></rss>") {
    const bool disguised = c == '\x01' || c == '\x02';
    wide += disguised ? std::string(c == '\x01' ? "<!" : "--") : std::string{c, '\0'};
  }
  EXPECT_EQ(error_of(wide), "XML parse error: element <z> has more than 256 attributes");

  std::string many = "<rss version=\"2.0\"><channel";
  for (std::size_t i = 0; i < kMaxAttributesPerElement; ++i) many += " a" + std::to_string(i) + "='x>y'";
  many += "><title>Within</title></channel></rss>";
  auto view = parse_feed(many);
  ASSERT_TRUE(view.ok()) << view.failure().full();
  EXPECT_EQ(view->title, "Within");
}

// Every name is looked up among the declarations in scope, so their number
// is bounded whichever reader takes the document: one past the bound over
// nested elements is refused, by the element that passes it.
TEST(FeedBounds, NamespaceDeclarationsInScopeAreBounded) {
  const auto document = [](std::size_t total, const std::string& prolog) {
    std::string xml = prolog + "<rss version=\"2.0\"><channel><title>S</title>";
    for (std::size_t i = 0; i < total; ++i) {
      if (i % 16 == 0) xml += i == 0 ? "<item" : "><item";
      xml += " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
    }
    xml += "><title>Deep</title>";
    for (std::size_t i = 0; i < (total + 15) / 16; ++i) xml += "</item>";
    return xml + "</channel></rss>";
  };
  // The one-pass reader, and libxml2 for a document with a document type.
  for (const std::string prolog : {"", "<!DOCTYPE rss>"}) {
    SCOPED_TRACE(prolog);
    EXPECT_TRUE(parse_feed(document(kMaxNamespacesInScope, prolog)).ok());
    EXPECT_EQ(error_of(document(kMaxNamespacesInScope + 1, prolog)),
              "XML parse error: element <item> has more than 64 namespace declarations in scope");
  }
}

// Attribute defaults from the document type would be added to every start
// tag of their element; they are never applied, namespace declarations
// included.
TEST(FeedBounds, AttributeDefaultsAreNeverApplied) {
  testing::XmlEventRecorder recorder;
  const auto result = parse_untrusted_xml(
      "<!DOCTYPE a [<!ATTLIST a b CDATA 'x' xmlns:p CDATA 'urn:p'>]><a c='1'><p:d/></a>", recorder);
  EXPECT_EQ(recorder.log_with(result),
            "start [0:][1:a][0:] hint 1\n  [0:][1:c][0:]=[1:1]\n"
            "start [1:p][1:d][0:] hint 2\nend\nend\nwell-formed\n");
}

// A JSON Feed is read as a stream: a flood of values or a huge string in any
// member costs no more memory than a plain document of its size, and nesting
// and members past the bounds are refused.
TEST(FeedBounds, JsonFloodsStayWithinTheMemoryBound) {
  const std::string head = R"({"version": "https://jsonfeed.org/version/1.1", "title": "J", "items": [{"id": "1", )";
  std::string zeros = head + R"("_extra": [0)";
  for (int i = 0; i < 5'000'000; ++i) zeros += ",0";
  zeros += "]}]}";
  std::string text = head + R"("summary": ")";
  text.append(3'000'000, 'x');
  text += R"(", "_extra": ")" + std::string(3'000'000, 'y') + R"("}]})";
  for (const std::string* document : {&zeros, &text}) {
    std::size_t summary = 0;
    const long long growth = peak_growth([&] {
      auto view = parse_feed(*document);
      ASSERT_TRUE(view.ok()) << view.failure().full();
      ASSERT_EQ(view->entries.size(), 1u);
      summary = view->entries[0]->summary.size();
    });
    EXPECT_EQ(summary, document == &text ? kMaxSummaryBytes : 0u);
    if (kMeasuresMemory) {
      EXPECT_LT(growth, static_cast<long long>(document->size()) + kMemoryAllowance);
    }
  }

  std::string members = head + R"("_extra": {)";
  for (int i = 0; i <= 10'000; ++i) members += i == 0 ? "\"\": 0" : ", \"\": 0";
  members += "}}]}";
  EXPECT_TRUE(error_of(members).starts_with("JSON parse error: an object with more than 10000 members (line 1, column "))
      << error_of(members);
  std::string deep = head + R"("_extra": )" + std::string(600, '[') + std::string(600, ']') + "}]}";
  EXPECT_TRUE(error_of(deep).starts_with("JSON parse error: more than 512 levels of nesting (line 1, column "))
      << error_of(deep);
}

TEST(FeedBounds, ItemFloodsKeepTheCapWithinTheMemoryBound) {
  std::string xml = "<rss version=\"2.0\"><channel><title>F</title>";
  for (int i = 0; i < 1'000'000; ++i) xml += "<item/>";
  xml += "</channel></rss>";
  std::string json = R"({"version": "https://jsonfeed.org/version/1.1", "items": [)";
  for (int i = 0; i < 1'000'000; ++i) json += i == 0 ? "{}" : ",{}";
  json += "]}";
  for (const std::string* document : {&xml, &json}) {
    std::size_t entries = 0;
    const long long growth = peak_growth([&] {
      auto view = parse_feed(*document);
      ASSERT_TRUE(view.ok()) << view.failure().full();
      entries = view->entries.size();
    });
    EXPECT_EQ(entries, kMaxItemsPerDocument);
    if (kMeasuresMemory) {
      EXPECT_LT(growth, static_cast<long long>(document->size()) + kMemoryAllowance);
    }
  }
}

// However the document must be read: as it is, repaired (whole, or as a
// stream when the repair makes it much larger), converted from a declared
// encoding (which libxml2 would otherwise do whole at once), or read again
// against a declared encoding no converter knows.
TEST(FeedBounds, AHugeDescriptionIsCutWithinTheMemoryBound) {
  struct Case {
    const char* name;
    std::string prolog;
    std::string title;
    char letter;
    std::string summary_start;
  };
  const Case cases[] = {
      {"plain", "", "Big", 'x', "xx"},
      {"repaired", "", "A & B", 'x', "xx"},
      {"repaired to five times its size", "", "Big", '&', "&&"},
      {"declared encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "Big", '\xE9', "\xC3\xA9"},
      {"unknown encoding, read again as UTF-8", "<?xml version=\"1.0\" encoding=\"x-unknown\"?>", "Big", 'x', "xx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string xml = c.prolog + "<rss version=\"2.0\"><channel><title>H</title><item><title>" + c.title +
                      "</title><description>";
    xml.append(60'000'000, c.letter);
    xml += "</description></item></channel></rss>";
    std::string summary;
    const long long growth = peak_growth([&] {
      auto view = parse_feed(xml);
      ASSERT_TRUE(view.ok()) << view.failure().full();
      ASSERT_EQ(view->entries.size(), 1u);
      summary = view->entries[0]->summary;
    });
    EXPECT_EQ(summary.size(), kMaxSummaryBytes);
    EXPECT_TRUE(summary.starts_with(c.summary_start));
    if (kMeasuresMemory) {
      EXPECT_LT(growth, static_cast<long long>(xml.size()) + kMemoryAllowance);
    }
  }
}

// Read in one pass, and by libxml2, which a document type declaration needs:
// the parsers piece text differently, and a cut must not depend on it.
TEST(FeedBounds, AFieldCutAtItsBoundTakesNothingThatFollowsTheCut) {
  // The two-byte character passes the bound by one byte; the "&" after it
  // would fit, but is not the text that follows the cut.
  const std::string title = std::string(kMaxTextBytes - 1, 'a') + "\xC3\xA9&amp;b";
  // Text between elements of a summary is escaped as it is kept.
  std::string summary = "x<b>y</b>";
  for (std::size_t i = 0; i < kMaxSummaryBytes / 1000 + 10; ++i) {
    for (int j = 0; j < 500; ++j) summary += "\xC3\xA9";
    summary += "&amp;";
  }
  summary += "<i>z</i>";
  const std::string body = "<rss version=\"2.0\"><channel><title>C</title><item><title>" + title +
                           "</title><guid>g</guid><description>" + summary + "</description></item></channel></rss>";
  std::string one_pass_summary;
  for (const std::string& xml : {body, "<!DOCTYPE rss>" + body}) {
    SCOPED_TRACE(xml.substr(0, 20));
    auto view = parse_feed(xml);
    ASSERT_TRUE(view.ok());
    ASSERT_EQ(view->entries.size(), 1u);
    EXPECT_EQ(view->entries[0]->title, std::string(kMaxTextBytes - 1, 'a'));
    const std::string& kept = view->entries[0]->summary;
    EXPECT_LE(kept.size(), kMaxSummaryBytes);
    if (one_pass_summary.empty()) one_pass_summary = kept;
    EXPECT_EQ(kept, one_pass_summary);
  }
}

TEST(FeedBounds, PastTheCapTheNewestItemsStayInDocumentOrder) {
  // Item i is dated day i, but the first five carry no date at all.
  const std::size_t count = kMaxItemsPerDocument + 10;
  std::string xml = "<rss version=\"2.0\"><channel><title>N</title>";
  for (std::size_t i = 0; i < count; ++i) {
    xml += "<item><title>" + std::to_string(i) + "</title>";
    if (i >= 5) xml += "<pubDate>" + std::to_string(1 + i % 28) + " Jan " + std::to_string(2000 + i / 28) + " 00:00 GMT</pubDate>";
    xml += "</item>";
  }
  xml += "</channel></rss>";
  auto view = parse_feed(xml);
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->entries.size(), kMaxItemsPerDocument);
  // The five undated items and the five oldest dated ones are gone; the
  // others keep their order and their positions in their identities.
  EXPECT_EQ(view->entries.front()->title, "10");
  EXPECT_EQ(view->entries.front()->id, "N-10");
  EXPECT_EQ(view->entries.back()->title, std::to_string(count - 1));
}

TEST(FeedBounds, PastTheCapLaterUndatedItemsAreLeftOutUntilADatedOneDisplacesTheLastUndated) {
  // Undated items fill the list and five more follow; then one dated item.
  std::string xml = "<rss version=\"2.0\"><channel><title>U</title>";
  for (std::size_t i = 0; i < kMaxItemsPerDocument + 5; ++i) xml += "<item><title>" + std::to_string(i) + "</title></item>";
  xml += "<item><title>dated</title><pubDate>1 Jan 2001 00:00 GMT</pubDate></item></channel></rss>";
  auto view = parse_feed(xml);
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->entries.size(), kMaxItemsPerDocument);
  EXPECT_EQ(view->entries.front()->title, "0");
  EXPECT_EQ(view->entries[kMaxItemsPerDocument - 2]->title, std::to_string(kMaxItemsPerDocument - 2));
  EXPECT_EQ(view->entries.back()->title, "dated");
}

}  // namespace
}  // namespace lumenor
