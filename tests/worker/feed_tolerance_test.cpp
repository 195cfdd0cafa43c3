// Feeds as publishers really write them: one small document per family, each
// with the title, link, id and date a reader must show.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "worker/feed_parser.h"

namespace lumenor {
namespace {

// What the first entry of a parsed document must equal, field by field. The rows of families()
// fill it by position, so a moved member changes the meaning of every row, and swapping title and
// id would still compile.
struct Shown {
  std::string title;
  // std::nullopt matches only a missing link; an empty string would fail. A guid marked
  // isPermaLink="false" gives no link, while the guid of the ep1 row, which lacks that attribute,
  // doubles as one.
  std::optional<std::string> link;
  // An item without an id of its own is known by its link, as in the Dublin Core row. RSS 1.0
  // takes rdf:about first: the id there ends in /i although the link ends in /i.html.
  std::string id;
  // Compared as text, so the spelling counts: UTC with a Z and whole seconds. A source time of
  // 06:07:08+02:00 must read 04:07:08Z. std::nullopt means the entry carries no date.
  std::optional<std::string> published;  // RFC 3339
};

struct Family {
  std::string name;
  std::string document;
  // Further entries in a document are not looked at.
  Shown first;
  // Base for relative links where no xml:base is given: for a document at /feed.xml, the link /a/1
  // resolves against the root of the same host. It stands last and has a default so that the other
  // rows can leave it out.
  std::string address = "";  // the document's own
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Family>& families() {
  // Several rows fix a precedence or a chain of steps. dcterms:issued wins although
  // dcterms:modified stands before it. The escaped title is decoded twice: XML parsing uncovers
  // HTML tags and entities, and HTML decoding then leaves plain text. Nested xml:base values add
  // up: blog/, then 2025/, then post.html gives blog/2025/post.html. Named zones are fixed
  // offsets, so 11:00 EDT is 15:00Z and 08:30 PST is 16:30Z even in June. Missing date parts take
  // their lowest value: 2025-06 becomes midnight on the first of June.
  static const std::vector<Family> cases = {
      {"Atom with a prefix",
       R"(<a:feed xmlns:a="http://www.w3.org/2005/Atom"><a:title>P</a:title>
<a:entry><a:id>urn:p:1</a:id><a:title>Prefixed</a:title><a:link href="https://example.org/p1"/>
<a:updated>2025-03-01T10:00:00Z</a:updated></a:entry></a:feed>)",
       {"Prefixed", "https://example.org/p1", "urn:p:1", "2025-03-01T10:00:00Z"}},
      {"Atom 0.3 namespace of a draft",
       R"(<feed version="0.3" xmlns="http://purl.org/atom/ns#draft-ietf-atompub-format-02">
<entry><id>tag:d,2004:1</id><title>Draft</title><link rel="alternate" href="https://example.org/d"/>
<issued>2004-05-01T08:00:00-04:00</issued></entry></feed>)",
       {"Draft", "https://example.org/d", "tag:d,2004:1", "2004-05-01T12:00:00Z"}},
      {"Atom entry document",
       R"(<entry xmlns="http://www.w3.org/2005/Atom"><id>urn:e</id><title>Alone</title>
<link href="https://example.org/e"/><published>2025-01-02T03:04:05Z</published></entry>)",
       {"Alone", "https://example.org/e", "urn:e", "2025-01-02T03:04:05Z"}},
      {"Atom 0.3 base64 title",
       R"(<feed version="0.3" xmlns="http://purl.org/atom/ns#"><entry><id>b</id>
<title mode="base64" type="text/html">PGI+Qm9sZDwvYj4gJmFtcDsgYmFzZQ==</title>
<modified>2004-06-02T10:00:00Z</modified></entry></feed>)",
       {"Bold & base", std::nullopt, "b", "2004-06-02T10:00:00Z"}},
      {"Atom 0.3 escaped title",
       R"(<feed version="0.3" xmlns="http://purl.org/atom/ns#"><entry><id>e</id>
<title mode="escaped" type="text/html">&lt;em&gt;Caf&amp;eacute;&lt;/em&gt; &amp;amp; more</title>
<issued>2004-06-01T00:00:00Z</issued></entry></feed>)",
       {"Caf\u00E9 & more", std::nullopt, "e", "2004-06-01T00:00:00Z"}},
      {"Atom html and xhtml titles",
       R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><id>h</id>
<title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">A <b>bold</b> &amp; <i>new</i> idea</div></title>
<updated>2025-02-01T00:00:00Z</updated></entry></feed>)",
       {"A bold & new idea", std::nullopt, "h", "2025-02-01T00:00:00Z"}},
      {"Dublin Core fall-backs",
       R"(<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/"><channel><title>DC</title>
<item><dc:title>From DC</dc:title><link>https://example.org/dc</link><dc:creator>Ann</dc:creator>
<dc:date>2025-04-05T06:07:08+02:00</dc:date></item></channel></rss>)",
       {"From DC", "https://example.org/dc", "https://example.org/dc", "2025-04-05T04:07:08Z"}},
      {"Dublin Core Terms dates",
       R"(<rss version="2.0" xmlns:dcterms="http://purl.org/dc/terms/"><channel><title>T</title>
<item><title>Issued</title><guid isPermaLink="false">g1</guid><dcterms:modified>2025-05-09</dcterms:modified>
<dcterms:issued>2025-05-01</dcterms:issued></item></channel></rss>)",
       {"Issued", std::nullopt, "g1", "2025-05-01T00:00:00Z"}},
      {"iTunes and Media RSS titles only where none exists",
       R"(<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"
xmlns:media="http://search.yahoo.com/mrss/"><channel><title>Pod</title>
<item><guid>https://example.org/ep1</guid><media:group><media:title>Episode one</media:title></media:group>
<pubDate>Tue, 03 Jun 2025 10:00:00 GMT</pubDate></item></channel></rss>)",
       {"Episode one", "https://example.org/ep1", "https://example.org/ep1", "2025-06-03T10:00:00Z"}},
      {"element names in another letter case",
       R"(<RSS version="2.0"><Channel><Title>Caps</Title><Item><Title>Shouted</Title>
<Link>https://example.org/s</Link><GUID isPermaLink="false">s-1</GUID>
<PubDate>Wed, 04 Jun 2025 11:00:00 EDT</PubDate></Item></Channel></RSS>)",
       {"Shouted", "https://example.org/s", "s-1", "2025-06-04T15:00:00Z"}},
      {"the alternate link wins; a link without href is skipped",
       R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><id>l</id><title>Links</title>
<link rel="replies" href="https://example.org/l/comments"/><link rel="alternate"/>
<link rel="alternate" type="text/html" href="https://example.org/l"/>
<updated>2025-01-01T00:00:00Z</updated></entry></feed>)",
       {"Links", "https://example.org/l", "l", "2025-01-01T00:00:00Z"}},
      {"relative links against inherited xml:base",
       R"(<feed xmlns="http://www.w3.org/2005/Atom" xml:base="https://example.org/blog/">
<entry xml:base="2025/"><id>x</id><title>Based</title><link href="post.html"/>
<updated>2025-01-01T00:00:00Z</updated></entry></feed>)",
       {"Based", "https://example.org/blog/2025/post.html", "x", "2025-01-01T00:00:00Z"}},
      {"relative links against the document's address",
       R"(<rss version="2.0"><channel><title>R</title><item><title>Rel</title><link>/a/1</link>
<guid isPermaLink="false">r1</guid></item></channel></rss>)",
       {"Rel", "https://example.org/a/1", "r1", std::nullopt}, "https://example.org/feed.xml"},
      {"RSS 0.90 items beside the channel",
       R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://my.netscape.com/rdf/simple/0.9/">
<channel><title>Old</title><link>https://example.org/</link></channel>
<item><title>Beside</title><link>https://example.org/b</link></item></rdf:RDF>)",
       {"Beside", "https://example.org/b", "https://example.org/b", std::nullopt}},
      {"RSS 1.0 items beside the channel",
       R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
xmlns:dc="http://purl.org/dc/elements/1.1/"><channel rdf:about="https://example.org/"><title>One</title></channel>
<item rdf:about="https://example.org/i"><title>Item</title><link>https://example.org/i.html</link>
<dc:date>2025-06-01T12:00Z</dc:date></item></rdf:RDF>)",
       {"Item", "https://example.org/i.html", "https://example.org/i", "2025-06-01T12:00:00Z"}},
      {"RSS with several links in an item",
       R"(<rss version="2.0" xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>M</title>
<item><title>Many</title><atom:link rel="enclosure" href="https://example.org/m.mp3"/><link></link>
<link>https://example.org/m</link><link>https://example.org/m2</link><guid isPermaLink="false">m</guid></item>
</channel></rss>)",
       {"Many", "https://example.org/m", "m", std::nullopt}},
      {"JSON Feed with a bare version and no url",
       R"({"version": "1.1", "title": "J", "items": [{"id": "j1", "title": "Bare",
"external_url": "https://elsewhere.org/j1", "date_published": "2025-06-01T00:00:00Z"}]})",
       {"Bare", "https://elsewhere.org/j1", "j1", "2025-06-01T00:00:00Z"}},
      {"JSON Feed item whose id is its address",
       R"({"version": "1", "items": [{"id": "https://example.org/j2", "title": "Id only",
"date_modified": "2025-06-02T00:00:00+01:00"}]})",
       {"Id only", "https://example.org/j2", "https://example.org/j2", "2025-06-01T23:00:00Z"}},
      {"RFC 822 with a named zone and no weekday",
       R"(<rss version="2.0"><channel><title>D</title><item><title>Zone</title><guid isPermaLink="false">z</guid>
<pubDate>5 Jun 2025 08:30 PST</pubDate></item></channel></rss>)",
       {"Zone", std::nullopt, "z", "2025-06-05T16:30:00Z"}},
      {"W3C-DTF with reduced precision",
       R"(<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/"><channel><title>W</title>
<item><title>Month</title><guid isPermaLink="false">w</guid><dc:date>2025-06</dc:date></item></channel></rss>)",
       {"Month", std::nullopt, "w", "2025-06-01T00:00:00Z"}},
      {"a repeated date element still gives the date",
       R"(<rss version="2.0"><channel><title>Rep</title><item><title>Twice</title><guid isPermaLink="false">t</guid>
<pubDate></pubDate><pubDate>Fri, 06 Jun 2025 07:00:00 +0000</pubDate></item></channel></rss>)",
       {"Twice", std::nullopt, "t", "2025-06-06T07:00:00Z"}},
  };
  return cases;
}

// The EXPECT checks report all mismatches of a row together, while a failed ASSERT leaves the
// whole test, so the rows after it are not tried.
TEST(FeedTolerance, EachFamilyShowsWhatItsPublisherMeant) {
  for (const Family& family : families()) {
    // Adds the row's name to each failure in this pass; the assertions alone would not tell which
    // document caused it.
    SCOPED_TRACE(family.name);
    auto view = parse_feed(family.document, family.address);
    // Has to come before view is dereferenced, since a failed parse has no entries to read.
    ASSERT_TRUE(view.ok()) << view.failure().full();
    // front() on an empty container is undefined, so an empty result must stop the test here.
    ASSERT_FALSE(view->entries.empty());
    const EntryView& entry = view->entries.front();
    EXPECT_EQ(entry.title, family.first.title);
    EXPECT_EQ(entry.link, family.first.link);
    EXPECT_EQ(entry.id, family.first.id);
    // to_rfc3339 runs only when there is a date. Its string is wrapped in std::optional because a
    // plain string and std::nullopt have no common type for the conditional operator.
    EXPECT_EQ(entry.published ? std::optional(to_rfc3339(*entry.published)) : std::nullopt, family.first.published);
  }
}

// Tolerance ends at the root element. The second page holds an item with a title, as a feed would,
// and the first names a feed in its link element; neither makes the page a feed.
TEST(FeedTolerance, AnHtmlPageIsStillRefusedWithTheParsersMessage) {
  // The list holds two pages: the first two literals have no comma between them and join into one
  // string.
  for (const std::string page : {"<!DOCTYPE html><html><head><title>Not a feed</title>"
                                 "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/feed\"></head></html>",
                                 "<HTML><BODY><item><title>x</title></item></BODY></HTML>"}) {
    auto view = parse_feed(page);
    ASSERT_FALSE(view.ok());
    // Only the start is compared, because the message goes on with the root element that was
    // found.
    EXPECT_TRUE(view.failure().outermost().starts_with("not a feed: root element <")) << view.failure().full();
  }
}

}  // namespace
}  // namespace lumenor
