// Feeds as publishers really write them: one small document per family, each
// with the title, link, id and date a reader must show.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text_case.h"
#include "worker/feed_parser.h"

namespace lumenor {
namespace {

// Feeds small Atom, RSS, RDF and JSON Feed documents to parse_feed and compares the resulting
// entries with values written by hand. A table pairs one document per publisher habit with what
// its first entry must show, and a single loop runs the table, so a new habit needs only a new
// row. Further tests fix the other side of that tolerance: HTML pages and floods of attributes
// must be refused, while feeds without items and stray less-than signs must not. The author and
// summary tests use tables of their own. In these tests the result is asserted to be ok, or not
// ok, before its value or its failure is read.
struct Shown {
  std::string title;
  // No value is an expectation too: the entry must then have no link at all, since comparing two
  // optionals checks presence as well as content.
  std::optional<std::string> link;
  // Where an item has neither guid nor id, the link is expected here, as in the Dublin Core row.
  // An RSS 1.0 item expects its rdf:about address instead, even though its link differs.
  std::string id;
  // Compared as text, so it must be written in UTC with a Z, whatever offset the document uses:
  // 2025-04-05T06:07:08+02:00 is expected as 2025-04-05T04:07:08Z.
  std::optional<std::string> published;  // RFC 3339
};

// One row of the table. The rows are brace-initialised by position, so reordering these fields
// would break them or silently swap values.
struct Family {
  // Used only to label a failure, so it should say which habit the row covers.
  std::string name;
  std::string document;
  // Only the first entry is compared; further entries in a document would go unchecked.
  Shown first;
  std::string address = "";  // the document's own
};

// The table is built on the first call and kept until the program ends, which is why returning a
// reference to it is sound.
const std::vector<Family>& families() {
  // Expected values are worked out from the documents by hand. Named zones become UTC: 11:00 EDT
  // is 15:00Z and 08:30 PST is 16:30Z. Reduced dates are filled up from the start of the period,
  // so 2025-06 becomes midnight on 2025-06-01. An escaped title is undone twice: the XML layer
  // turns &amp;eacute; into &eacute;, and the HTML layer turns that into the accented letter and
  // drops the em tags. With nested xml:base, blog/ plus 2025/ plus post.html gives
  // blog/2025/post.html.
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
      {"an Atom text construct of another media type holds base64; a link without href never wins",
       R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><id>b64</id>
<title type="application/octet-stream">SGVsbG8gYmFzZTY0</title>
<link rel="alternate"/><link rel="related" href="https://example.org/rel"/>
<updated>2025-03-01T00:00:00Z</updated></entry></feed>)",
       {"Hello base64", "https://example.org/rel", "b64", "2025-03-01T00:00:00Z"}},
      {"repeated date elements: the first value stands",
       R"(<rss version="2.0"><channel><title>Rep</title><item><title>First</title><guid isPermaLink="false">f</guid>
<pubDate>Fri, 06 Jun 2025 07:00:00 +0000</pubDate><pubDate>Sat, 07 Jun 2025 07:00:00 +0000</pubDate>
</item></channel></rss>)",
       {"First", std::nullopt, "f", "2025-06-06T07:00:00Z"}},
      {"repeated Atom dates: the first value stands",
       R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><id>u</id><title>Updated</title>
<updated>2025-03-01T00:00:00Z</updated><updated>2025-04-01T00:00:00Z</updated></entry></feed>)",
       {"Updated", std::nullopt, "u", "2025-03-01T00:00:00Z"}},
      {"upper-case X references in a document that needed repair",
       R"(<rss version="2.0"><channel><title>X</title><item><title>Rates of &#X3B1; &#x3b2; & more</title>
<guid isPermaLink="false">x</guid></item></channel></rss>)",
       {"Rates of \u03b1 \u03b2 & more", std::nullopt, "x", std::nullopt}},
  };
  return cases;
}

// Runs every row through the same four comparisons. A failed ASSERT leaves the whole test, so
// later rows are then not tried; a failed EXPECT lets the loop go on.
TEST(FeedTolerance, EachFamilyShowsWhatItsPublisherMeant) {
  for (const Family& family : families()) {
    // The rows share the assertions below, so without this label a failure would not tell which
    // document caused it.
    SCOPED_TRACE(family.name);
    auto view = parse_feed(family.document, family.address);
    ASSERT_TRUE(view.ok()) << view.failure().full();
    // Calling front() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(view->entries.empty());
    const EntryView& entry = view->entries.front();
    EXPECT_EQ(entry.title, family.first.title);
    EXPECT_EQ(entry.link, family.first.link);
    EXPECT_EQ(entry.id, family.first.id);
    // The date is formatted only when there is one; otherwise the empty optional is compared, so a
    // row that expects no date fails if the parser makes one up.
    EXPECT_EQ(entry.published ? std::optional(to_rfc3339(*entry.published)) : std::nullopt, family.first.published);
  }
}

// Leniency about letter case and structure must not go so far that a web page passes as a feed.
TEST(FeedTolerance, AnHtmlPageIsStillRefusedWithTheParsersMessage) {
  // The first page names a feed in its head, and the second contains an item element with a title.
  // Neither is enough, because the root element decides.
  for (const std::string page : {"<!DOCTYPE html><html><head><title>Not a feed</title>"
                                 "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/feed\"></head></html>",
                                 "<HTML><BODY><item><title>x</title></item></BODY></HTML>"}) {
    auto view = parse_feed(page);
    ASSERT_FALSE(view.ok());
    // The expected text stops at the opening bracket because the root's name follows it. The check
    // therefore holds for both pages, whichever letter case the parser reports.
    EXPECT_TRUE(view.failure().outermost().starts_with("not a feed: root element <")) << view.failure().full();
  }
}


// Having no items is not an error here: the result is ok with an empty entry list, unlike the HTML
// pages, which fail.
TEST(FeedTolerance, AnRss1OrRss090DocumentWithoutItemsIsAnEmptyFeed) {
  for (const char* document : {
           R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/">
<channel rdf:about="https://example.org/"><title>One</title></channel></rdf:RDF>)",
           R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"
xmlns="http://my.netscape.com/rdf/simple/0.9/"><channel><title>Old</title></channel></rdf:RDF>)",
       }) {
    // These documents have no names, so the text itself serves as the label.
    SCOPED_TRACE(document);
    auto view = parse_feed(document);
    ASSERT_TRUE(view.ok()) << view.failure().full();
    EXPECT_TRUE(view->entries.empty());
  }
}

// An abstract with statistics written as they were typed, long enough that
// counting its words as attributes would refuse the document.
std::string abstract_with_bare_less_than(std::string_view statistic) {
  std::string words;
  // Gives " word0" to " word399", each with a leading space so that it could be read as a separate
  // attribute name. 400 is well over the limit of 256 named in the attribute error, so keep the
  // count above that limit if it changes.
  for (int i = 0; i < 400; ++i) words += " word" + std::to_string(i);
  // The statistic goes in unescaped on purpose. Its bare less-than sign makes the document
  // ill-formed XML, which is the condition under test.
  return "<rss version=\"2.0\"><channel><title>T</title><item><title>Trial</title><guid>g</guid>"
         "<description>Mortality fell (" + std::string(statistic) + ")" + words + ".</description>"
         "</item></channel></rss>";
}

TEST(FeedTolerance, ABareLessThanBeforeALongSentenceIsReadNotRefusedAsAnAttributeFlood) {
  // The three forms differ in what follows the sign: a digit, a space, or a letter. The letter is
  // the hard case, since "<k and p" looks like the start of a tag with attributes.
  for (const char* statistic : {"p<0.001", "p < 0.05", "n<k and p<a"}) {
    SCOPED_TRACE(statistic);
    auto view = parse_feed(abstract_with_bare_less_than(statistic));
    ASSERT_TRUE(view.ok()) << view.failure().full();
    ASSERT_EQ(view->entries.size(), 1u);
    // The opening must come back exactly as typed, sign and spacing included, and run straight on
    // into the first filler word.
    EXPECT_TRUE(view->entries[0]->summary.starts_with("Mortality fell (" + std::string(statistic) + ") word0"))
        << view->entries[0]->summary;
    // Together with the check on the beginning, this shows that the text was not cut off somewhere
    // after the sign.
    EXPECT_TRUE(view->entries[0]->summary.ends_with("word398 word399.")) << view->entries[0]->summary;
  }
}

// The counterpart of the bare less-than test: reading stray signs as text must not switch off the
// limit for a genuine tag.
TEST(FeedTolerance, AFloodOfRealAttributesIsStillRefused) {
  std::string tag = "<a";
  // Builds a0="1" to a299="1". The names all differ, so the refusal cannot come from a duplicate
  // attribute, and 300 exceeds the limit of 256.
  for (int i = 0; i < 300; ++i) tag += " a" + std::to_string(i) + "=\"1\"";
  // The tag is closed properly, leaving the number of attributes as the only thing to object to.
  auto view = parse_feed("<rss version=\"2.0\"><channel><title>T</title><item><description>x" + tag +
                         "/></description></item></channel></rss>");
  ASSERT_FALSE(view.ok());
  // The whole message is compared, so changing the limit or the wording in the parser means
  // changing this line too.
  EXPECT_EQ(view.failure().full(), "XML parse error: element <a> has more than 256 attributes");
}

struct Authors {
  std::string format;
  std::string document;
  // Expected names in document order, with repeats and nameless authors left out.
  std::vector<std::string> authors;
};

TEST(FeedAuthors, EveryAuthorIsKeptInOrderAndTheFirstIsTheAuthorLine) {
  // In the Atom row Ann Lee appears as author and again as creator but is expected once, at her
  // first position. In the RSS row the author element comes after the creators and stays last. In
  // the JSON row five author objects give four names, because one has only a url.
  const std::vector<Authors> cases = {
      {"Atom authors and Dublin Core creators",
       R"(<feed xmlns="http://www.w3.org/2005/Atom" xmlns:dc="http://purl.org/dc/elements/1.1/"><entry><id>a</id>
<author><name>Ann Lee</name></author><author><name>Bo Chen</name></author><dc:creator>Cy Diaz</dc:creator>
<dc:creator>Ann Lee</dc:creator></entry></feed>)",
       {"Ann Lee", "Bo Chen", "Cy Diaz"}},
      {"RSS author and Dublin Core creators",
       R"(<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/"><channel><title>R</title><item>
<guid>r</guid><dc:creator>Smith, J.</dc:creator><dc:creator>Doe, A.</dc:creator><author>x@example.org (X)</author>
</item></channel></rss>)",
       {"Smith, J.", "Doe, A.", "x@example.org (X)"}},
      {"RSS 1.0 creators",
       R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
xmlns:dc="http://purl.org/dc/elements/1.1/"><channel rdf:about="c"><title>C</title></channel>
<item rdf:about="https://example.org/1"><title>t</title><dc:creator>One</dc:creator><dc:creator>Two</dc:creator>
</item></rdf:RDF>)",
       {"One", "Two"}},
      {"JSON Feed authors",
       R"({"version": "https://jsonfeed.org/version/1.1", "items": [{"id": "j", "authors": [{"name": "Ann"},
{"url": "https://example.org/no-name"}, {"name": "Bob"}, {"name": "Cy"}, {"name": "Di"}]}]})",
       {"Ann", "Bob", "Cy", "Di"}},
      {"no author", R"(<rss version="2.0"><channel><title>N</title><item><guid>n</guid></item></channel></rss>)", {}},
  };
  for (const Authors& c : cases) {
    SCOPED_TRACE(c.format);
    auto view = parse_feed(c.document);
    ASSERT_TRUE(view.ok()) << view.failure().full();
    ASSERT_EQ(view->entries.size(), 1u);
    const EntryView& entry = view->entries[0];
    EXPECT_EQ(entry.authors, c.authors);
    // With no authors the line must be an empty string; the size is tested first because front()
    // needs at least one element.
    EXPECT_EQ(entry.author, c.authors.empty() ? "" : c.authors.front());
    // Topic matching reads the first author only, as before.
    if (c.authors.size() > 1) {
      // The second name is looked up in lower case because find is case-sensitive; for the Atom
      // row that is "bo chen". Finding it would mean that later authors had leaked into the
      // matched text.
      EXPECT_EQ(entry.corpus.find(to_lowercase(c.authors[1])), std::string::npos);
    }
  }
}

// Fixes the order of preference: summary, then content_html, then content_text, and an empty
// string when none of them is there.
TEST(FeedAuthors, JsonFeedContentIsTheSummaryWhenTheItemHasNone) {
  struct Case {
    // Bare JSON members without braces, spliced in after the id. At least one is needed, since the
    // text before it ends in a comma; that is why the last case carries a title.
    const char* item;
    const char* summary;
  };
  // HTML chosen as the summary keeps its markup, as the H2O case shows. HTML made only of spaces
  // counts as missing, so the plain text is taken instead.
  const Case cases[] = {
      {R"("summary": "Short.", "content_html": "<p>Long</p>", "content_text": "Long")", "Short."},
      {R"("content_html": "<p>H<sub>2</sub>O</p>", "content_text": "H2O")", "<p>H<sub>2</sub>O</p>"},
      {R"("content_text": "Plain text only")", "Plain text only"},
      {R"("content_html": "  ", "content_text": "Text beside blank HTML")", "Text beside blank HTML"},
      {R"("title": "none")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // The explicit std::string makes the plus signs join text; two C strings cannot be added. For
    // the third case the item becomes {"id": "i", "content_text": "Plain text only"}.
    auto view = parse_feed(std::string(R"({"version": "https://jsonfeed.org/version/1.1", "items": [{"id": "i", )") +
                           c.item + "}]}");
    ASSERT_TRUE(view.ok()) << view.failure().full();
    ASSERT_EQ(view->entries.size(), 1u);
    EXPECT_EQ(view->entries[0]->summary, c.summary);
  }
}

}  // namespace
}  // namespace lumenor
