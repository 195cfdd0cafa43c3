// Hostile documents stay bounded: attribute floods are refused before the XML
// parser sees them, and item floods and huge fields keep what the records
// need, within the document's size plus 64 MB of resident memory.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "worker/feed_parser.h"
#include "worker/parsed_feed.h"
#include "worker/xml_document.h"

namespace lumenor {
namespace {

constexpr long long kMemoryAllowance = 64'000'000;

// Address sanitizer keeps freed memory in quarantine, which resident memory
// shows; the bound is checked in plain builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

long long status_kilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Peak growth of resident memory while `work` runs.
template <class Work>
long long peak_growth(Work work) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const long long before = status_kilobytes("VmRSS");
  work();
  return (status_kilobytes("VmHWM") - before) * 1024;
}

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

  std::string many = "<rss version=\"2.0\"><channel";
  for (std::size_t i = 0; i < kMaxAttributesPerElement; ++i) many += " a" + std::to_string(i) + "='x>y'";
  many += "><title>Within</title></channel></rss>";
  auto view = parse_feed(many);
  ASSERT_TRUE(view.ok()) << view.failure().full();
  EXPECT_EQ(view->title, "Within");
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

TEST(FeedBounds, AHugeDescriptionIsCutWithinTheMemoryBound) {
  std::string xml = "<rss version=\"2.0\"><channel><title>H</title><item><title>Big</title><description>";
  xml.append(60'000'000, 'x');
  xml += "</description></item></channel></rss>";
  std::size_t summary = 0;
  const long long growth = peak_growth([&] {
    auto view = parse_feed(xml);
    ASSERT_TRUE(view.ok()) << view.failure().full();
    ASSERT_EQ(view->entries.size(), 1u);
    summary = view->entries[0]->summary.size();
  });
  EXPECT_EQ(summary, kMaxSummaryBytes);
  if (kMeasuresMemory) {
    EXPECT_LT(growth, static_cast<long long>(xml.size()) + kMemoryAllowance);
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

}  // namespace
}  // namespace lumenor
