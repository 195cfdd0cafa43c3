/*
 * Runs whole documents, written inline, through read_feed and parse_feed and compares the results.
 * read_feed gives the parsed model, still close to the document, and parse_feed the view after the
 * entry conventions; tests of a format's mapping use the first, tests of the outcome mostly the
 * second. Small helpers turn an unexpected failure into a test failure and an empty value. The
 * hostile XML tests also hold a listening socket and an inotify descriptor, which must stay silent
 * until a final step triggers both on purpose to prove that they work.
 */
#include "worker/feed_parser.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "worker/parsed_feed.h"
#include "text/utf8.h"

namespace lumenor {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of
// ParsedItem itself; inside the unnamed namespace below it would not be found. Lists are printed
// as counts only, so two items that differ just in the text of a link print alike.
void PrintTo(const ParsedItem& item, std::ostream* out) {
  *out << "{identity \"" << item.identity << "\", title \"" << item.title.value_or("<absent>") << "\", "
       << item.links.size() << " links, " << item.authors.size() << " authors, " << item.categories.size()
       << " categories, published " << (item.published ? to_rfc3339(*item.published) : "<absent>") << ", updated "
       << (item.updated ? to_rfc3339(*item.updated) : "<absent>") << "}";
}

namespace {

// Gives an optional, to be compared directly with the date fields of an item. Nothing here checks
// that the text was understood, so it must be valid RFC 3339.
std::optional<Timestamp> at(std::string_view rfc3339) { return parse_rfc3339(rfc3339); }

// Uses ADD_FAILURE because the fatal ASSERT macros need a function that returns void. The caller
// goes on with an empty feed, so it should assert the number of items before it indexes them. No
// base address is passed, so the documents use absolute links.
ParsedFeed read_ok(std::string_view bytes) {
  auto parsed = read_feed(bytes);
  if (!parsed) {
    ADD_FAILURE() << "parse failed: " << parsed.failure().full();
    return {};
  }
  return std::move(parsed).value();
}

// The same contract as read_ok, but for the converted view: titles have lost their suffixes and
// missing identities have been filled in.
FeedView parse_ok(std::string_view bytes) {
  auto view = parse_feed(bytes);
  if (!view) {
    ADD_FAILURE() << "parse failed: " << view.failure().full();
    return {};
  }
  return std::move(view).value();
}

// The one message of a failed parse.
std::string error_of(std::string_view bytes) {
  // A document that parses is reported and gives an empty string, so a comparison with an expected
  // message fails as well.
  auto view = parse_feed(bytes);
  if (view) {
    ADD_FAILURE() << "parsed, but should have failed";
    return {};
  }
  // A chain of one means that the message stands alone, with no cause wrapped beneath it.
  EXPECT_EQ(view.failure().chain.size(), 1u);
  return view.failure().outermost();
}

// ---- Formats ----

TEST(FeedFormats, Rss20MapsGuidLinksDescriptionAuthorsCategoriesAndDates) {
  // Both dates of the first item are present on purpose: pubDate must win over dc:date. The line
  // breaks inside the title and a category must be trimmed, and content:encoded must not replace
  // the description.
  const auto feed = read_ok(R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:atom="http://www.w3.org/2005/Atom">
<channel>
  <title>Journal of Tests</title>
  <atom:link href="https://example.org/feed.rss" rel="self"/>
  <link>https://example.org/</link>
  <item>
    <title>
      First [85%]
    </title>
    <link> https://example.org/1 </link>
    <guid isPermaLink="false">id-1</guid>
    <description>&lt;p&gt;Fish &amp;amp; chips&lt;/p&gt;</description>
    <content:encoded xmlns:content="http://purl.org/rss/1.0/modules/content/">ignored</content:encoded>
    <author>ann@example.org (Ann)</author>
    <dc:creator>Bob</dc:creator>
    <category>physics</category>
    <category>
      confidence:0.5
    </category>
    <pubDate>Sun, 01 Jun 2025 05:20:54 +0200</pubDate>
    <dc:date>2020-01-01T00:00:00Z</dc:date>
  </item>
  <item>
    <guid>https://example.org/2</guid>
    <description><![CDATA[<b>bold</b> & more]]></description>
    <dc:date>2025-06-02T00:00:00Z</dc:date>
  </item>
</channel>
</rss>)");
  EXPECT_EQ(feed.format, "RSS 2.0");
  EXPECT_EQ(feed.title, "Journal of Tests");
  // The alternate link comes before the self link.
  EXPECT_EQ(feed.links, (std::vector<std::string>{"https://example.org/", "https://example.org/feed.rss"}));
  ASSERT_EQ(feed.items.size(), 2u);
  // The title keeps "[85%]", since only the conversion to a view removes it. The description is
  // decoded once, so "&amp;amp;" leaves "&amp;", which is right for a summary that is itself HTML.
  // 05:20:54 at +0200 is 03:20:54 UTC. A dc:date does not count as an update date, so that field
  // stays empty.
  EXPECT_EQ(feed.items[0], (ParsedItem{.identity = "id-1",
                                       .title = "First [85%]",
                                       .links = {"https://example.org/1"},
                                       .summary = "<p>Fish &amp; chips</p>",
                                       .authors = {"ann@example.org (Ann)", "Bob"},
                                       .categories = {"physics", "confidence:0.5"},
                                       .published = at("2025-06-01T03:20:54Z"),
                                       .updated = std::nullopt}));
  // A permalink guid stands in for the missing link; dc:date for pubDate.
  EXPECT_EQ(feed.items[1], (ParsedItem{.identity = "https://example.org/2",
                                       .title = std::nullopt,
                                       .links = {"https://example.org/2"},
                                       .summary = "<b>bold</b> & more",
                                       .authors = {},
                                       .categories = {},
                                       .published = at("2025-06-02T00:00:00Z"),
                                       .updated = std::nullopt}));
}

TEST(FeedFormats, Rss10ReadsItemsBesideTheChannelAndNamesThemByRdfAbout) {
  const auto feed = read_ok(R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:dc="http://purl.org/dc/elements/1.1/">
  <channel rdf:about="https://example.org/rss">
    <title>RDF Journal</title>
    <link>https://example.org/</link>
    <items><rdf:Seq><rdf:li rdf:resource="https://example.org/a"/></rdf:Seq></items>
  </channel>
  <item rdf:about="https://example.org/a">
    <title>A</title>
    <link>https://example.org/a.html</link>
    <description>About A</description>
    <dc:creator>Ann</dc:creator>
    <dc:subject>ref:r1</dc:subject>
    <dc:date>2025-06-01</dc:date>
  </item>
</rdf:RDF>)");
  EXPECT_EQ(feed.format, "RSS 1.0");
  EXPECT_EQ(feed.title, "RDF Journal");
  EXPECT_EQ(feed.links, std::vector<std::string>{"https://example.org/"});
  // The rdf:li in the channel's table of contents points to the same address but is no item, so
  // just one is expected.
  ASSERT_EQ(feed.items.size(), 1u);
  // rdf:about is the identity although the link has another address. A date without a time reads
  // as midnight UTC, and dc:subject serves as a category.
  EXPECT_EQ(feed.items[0], (ParsedItem{.identity = "https://example.org/a",
                                       .title = "A",
                                       .links = {"https://example.org/a.html"},
                                       .summary = "About A",
                                       .authors = {"Ann"},
                                       .categories = {"ref:r1"},
                                       .published = at("2025-06-01T00:00:00Z"),
                                       .updated = std::nullopt}));
}

TEST(FeedFormats, OlderRssVersionsAreRecognisedWithoutLoadingTheirDtd) {
  struct Case {
    std::string_view document;
    std::string_view format;
  };
  // The first document carries its version in an attribute. The second has none and shares its
  // root element with RSS 1.0, so its namespace has to tell them apart.
  const std::vector<Case> cases = {
      {R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<!DOCTYPE rss PUBLIC "-//Netscape Communications//DTD RSS 0.91//EN" "http://my.netscape.com/publish/formats/rss-0.91.dtd">
<rss version="0.91"><channel><title>Caf&eacute;&nbsp;news</title><link>https://example.org/</link>
<item><title>One</title><link>https://example.org/1</link><description>D</description></item>
</channel></rss>)",
       "RSS 0.91"},
      {R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://my.netscape.com/rdf/simple/0.9/">
<channel><title>Caf&eacute;&nbsp;news</title><link>https://example.org/</link></channel>
<item><title>One</title><link>https://example.org/1</link></item>
</rdf:RDF>)",
       "RSS 0.90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto feed = read_ok(c.document);
    EXPECT_EQ(feed.format, c.format);
    // The HTML entities the DTD would have declared still read as characters.
    EXPECT_EQ(feed.title, "Caf\u00E9\u00A0news");
    ASSERT_EQ(feed.items.size(), 1u);
    EXPECT_EQ(feed.items[0].links, std::vector<std::string>{"https://example.org/1"});
  }
}

TEST(FeedFormats, Atom10MapsEveryLinkTextConstructsAuthorsAndBothDates) {
  const auto feed = read_ok(R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title type="html">Atom &amp;amp; Co</title>
  <link rel="self" href="https://example.org/atom"/>
  <link href="https://example.org/"/>
  <id>urn:feed</id>
  <entry>
    <id> urn:entry:1 </id>
    <title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Deep <i class="x">learning</i> &amp; more</div></title>
    <link rel="alternate" href="https://example.org/1"/>
    <link rel="related" href="https://example.org/1/related"/>
    <summary type="html">&lt;p&gt;Hi&lt;/p&gt;</summary>
    <content type="html">not used</content>
    <author><name>Ann</name></author>
    <author><name>Bob</name><email>bob@example.org</email></author>
    <category term="confidence:0.9" label="ignored"/>
    <category term="ref:x"/>
    <published>2025-06-01T05:20:54.032+02:00</published>
    <updated>2025-06-02T00:00:00Z</updated>
  </entry>
  <author><name>Feed Author</name></author>
  <entry>
    <id>urn:entry:2</id>
    <title>Plain</title>
    <content>Only content, no summary</content>
    <updated>2025-06-03T00:00:00Z</updated>
  </entry>
</feed>)");
  EXPECT_EQ(feed.format, "Atom 1.0");
  EXPECT_EQ(feed.title, "Atom & Co");
  // A link without a rel attribute counts as alternate, so it comes ahead of the self link that
  // the document writes first.
  EXPECT_EQ(feed.links, (std::vector<std::string>{"https://example.org/", "https://example.org/atom"}));
  ASSERT_EQ(feed.items.size(), 2u);
  // Titles become plain text, so the xhtml one loses its <i> tags, while the html summary keeps
  // its markup. The offset of two hours is taken off and the fraction .032 survives. The feed's
  // author is not added, because this entry names its own.
  EXPECT_EQ(feed.items[0], (ParsedItem{.identity = "urn:entry:1",
                                       .title = "Deep learning & more",
                                       .links = {"https://example.org/1", "https://example.org/1/related"},
                                       .summary = "<p>Hi</p>",
                                       .authors = {"Ann", "Bob"},
                                       .categories = {"confidence:0.9", "ref:x"},
                                       .published = at("2025-06-01T03:20:54.032Z"),
                                       .updated = at("2025-06-02T00:00:00Z")}));
  // No summary (content is not one), and the feed's author applies.
  EXPECT_EQ(feed.items[1], (ParsedItem{.identity = "urn:entry:2",
                                       .title = "Plain",
                                       .links = {},
                                       .summary = std::nullopt,
                                       .authors = {"Feed Author"},
                                       .categories = {},
                                       .published = std::nullopt,
                                       .updated = at("2025-06-03T00:00:00Z")}));
}

TEST(FeedFormats, Atom03ReadsIssuedAndModified) {
  const auto feed = read_ok(R"(<?xml version="1.0"?>
<feed version="0.3" xmlns="http://purl.org/atom/ns#">
  <title mode="escaped" type="text/html">Old &amp;lt;Atom&amp;gt;</title>
  <link rel="alternate" type="text/html" href="https://example.org/"/>
  <entry>
    <id>tag:example.org,2004:1</id>
    <title>Entry</title>
    <link rel="alternate" type="text/html" href="https://example.org/1"/>
    <summary type="application/xhtml+xml" mode="xml"><div xmlns="http://www.w3.org/1999/xhtml"><p>Short</p></div></summary>
    <author><name>Ann</name></author>
    <issued>2004-06-01T10:00:00+01:00</issued>
    <modified>2004-06-02T10:00:00Z</modified>
  </entry>
</feed>)");
  EXPECT_EQ(feed.format, "Atom 0.3");
  // The title is decoded twice: XML turns "&amp;lt;" into "&lt;", and the escaped mode turns that
  // into "<". The brackets are then text, so "<Atom>" must not be stripped as if it were a tag.
  EXPECT_EQ(feed.title, "Old <Atom>");
  EXPECT_EQ(feed.links, std::vector<std::string>{"https://example.org/"});
  ASSERT_EQ(feed.items.size(), 1u);
  // The xhtml div only wraps the summary and is dropped, while the paragraph inside it stays.
  // Issued gives the publication date, 10:00 at +01:00 being 09:00 UTC, and modified the update
  // date.
  EXPECT_EQ(feed.items[0], (ParsedItem{.identity = "tag:example.org,2004:1",
                                       .title = "Entry",
                                       .links = {"https://example.org/1"},
                                       .summary = "<p>Short</p>",
                                       .authors = {"Ann"},
                                       .categories = {},
                                       .published = at("2004-06-01T09:00:00Z"),
                                       .updated = at("2004-06-02T10:00:00Z")}));
}

TEST(FeedFormats, JsonFeed11MapsIdsUrlsAuthorsTagsAndDates) {
  const auto feed = read_ok(R"({
  "version": "https://jsonfeed.org/version/1.1",
  "title": "JSON Journal",
  "home_page_url": "https://example.org/",
  "feed_url": "https://example.org/feed.json",
  "authors": [{"name": "Feed Author"}],
  "items": [
    {"id": "a", "url": "https://example.org/a", "external_url": "https://elsewhere.org/a",
     "title": "A [50%]", "summary": "Sum", "content_html": "<p>not used</p>",
     "authors": [{"name": "Ann"}, {"url": "https://no-name.example"}, {"name": "Bob"}],
     "tags": ["x", "confidence:0.3"], "date_published": "2025-06-01T05:20:54Z",
     "date_modified": "2025-06-02T00:00:00+02:00"},
    {"id": 12345678901234567890, "title": "", "date_modified": "yesterday"},
    "not an item"
  ]
})");
  EXPECT_EQ(feed.format, "JSON Feed 1.1");
  EXPECT_EQ(feed.title, "JSON Journal");
  EXPECT_EQ(feed.links, (std::vector<std::string>{"https://example.org/", "https://example.org/feed.json"}));
  // The array has three members, but the bare string is skipped and not an error. The second
  // item's id has twenty digits, more than a double can hold exactly, so it must be kept as text.
  // Its date "yesterday" cannot be read and counts as absent.
  ASSERT_EQ(feed.items.size(), 2u);
  // The author with only a url gives no name and is left out. Midnight at +02:00 falls on the day
  // before in UTC, so the update date reads 22:00 on 1 June. The content_html is not taken for a
  // summary.
  EXPECT_EQ(feed.items[0], (ParsedItem{.identity = "a",
                                       .title = "A [50%]",
                                       .links = {"https://example.org/a", "https://elsewhere.org/a"},
                                       .summary = "Sum",
                                       .authors = {"Ann", "Bob"},
                                       .categories = {"x", "confidence:0.3"},
                                       .published = at("2025-06-01T05:20:54Z"),
                                       .updated = at("2025-06-01T22:00:00Z")}));
  // A numeric id reads as written; an empty title is no title.
  EXPECT_EQ(feed.items[1], (ParsedItem{.identity = "12345678901234567890",
                                       .title = std::nullopt,
                                       .links = {},
                                       .summary = std::nullopt,
                                       .authors = {"Feed Author"},
                                       .categories = {},
                                       .published = std::nullopt,
                                       .updated = std::nullopt}));
}

TEST(FeedFormats, JsonFeed10TakesTheSingleAuthor) {
  const auto feed = read_ok(R"({"version": "https://jsonfeed.org/version/1", "title": "Old JSON",
    "items": [{"id": "1", "title": "T", "author": {"name": "Ann"}}]})");
  // The version is shown as the feed's address spells it, so "1" does not become "1.0".
  EXPECT_EQ(feed.format, "JSON Feed 1");
  ASSERT_EQ(feed.items.size(), 1u);
  EXPECT_EQ(feed.items[0].authors, std::vector<std::string>{"Ann"});
}

TEST(FeedFormats, ParseFeedAppliesTheConversionToWhatItRead) {
  const auto view = parse_ok(R"(<rss version="2.0"><channel><title>Journal</title>
<item><title>Deep learning for X [85%] </title><description>Body</description>
<author>ANN</author><category>ref:abc</category></item></channel></rss>)");
  EXPECT_EQ(view.title, "Journal");
  EXPECT_EQ(view.home, std::nullopt);
  ASSERT_EQ(view.entries.size(), 1u);
  const EntryView& entry = view.entries[0];
  // With neither a guid nor a link, the identity falls back to the feed title and the position.
  EXPECT_EQ(entry.id, "Journal-0");
  EXPECT_EQ(entry.title, "Deep learning for X");
  // The score comes from the title's suffix, since the only category is a reference.
  EXPECT_EQ(entry.confidence_score, 0.85f);
  EXPECT_EQ(entry.ref_id, "abc");
  // No link is present, so the author follows the summary after a single space.
  EXPECT_EQ(entry.corpus, "deep learning for x body ann");
}

// ---- Untrusted XML ----

// Fails the test if anything connected to the listening socket.
class ConnectionWatch {
 public:
  // The port in the address is left at zero, which lets the kernel pick a free one, so tests
  // running side by side do not collide.
  ConnectionWatch() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters and the chain of || keeps it: the port exists only after bind, and
    // getsockname reads it back into the same address. Nothing accepts the connections; they wait
    // in the backlog.
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~ConnectionWatch() { ::close(socket_); }

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // A waiting connection makes a listening socket readable. The timeout of zero only looks and
  // does not wait, and as nothing accepts the connection, the answer stays true once it has become
  // true.
  bool connected() const {
    pollfd entry{socket_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  int socket_ = -1;
  unsigned short port_ = 0;
};

// Records whether anything opened or read the file.
class FileWatch {
 public:
  // Create this after the file has been written. Opens and reads from then on are queued by the
  // kernel, whoever makes them.
  explicit FileWatch(const std::filesystem::path& path) : path_(path) {
    // Non-blocking, because touched() would otherwise hang in read() in the very case the tests
    // hope for, an empty queue.
    fd_ = ::inotify_init1(IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) < 0) ADD_FAILURE() << "no inotify";
  }
  ~FileWatch() { ::close(fd_); }

  const std::filesystem::path& path() const { return path_; }
  // Takes the queued events out as it reads them, so although it is const, a second call may give
  // another answer. With no events read() returns -1, which counts as untouched.
  bool touched() const {
    char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The watches do see a read and a connection.
void expect_watches_work(const FileWatch& file_watch, const ConnectionWatch& connection_watch) {
  (void)platform::read_file(file_watch.path());
  // This helper reads the file and connects by itself, so it must run after the checks that
  // nothing was touched. It guards against a watch that is silent only because it does not work.
  EXPECT_TRUE(file_watch.touched());
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(connection_watch.port());
  // The kernel completes the connection from the listening socket's backlog, so this succeeds
  // although nobody calls accept.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(connection_watch.connected());
  ::close(client);
}

TEST(UntrustedXml, EntityDeclarationsFailQuicklyWithoutReadingFilesOrConnecting) {
  testing::TempDir dir;
  const auto secret = dir / "secret.txt";
  testing::write_text(secret, "SECRET-MARKER");
  const FileWatch file_watch(secret);
  const ConnectionWatch connection_watch;
  const std::string file_url = "file://" + secret.string();

  // Each level refers ten times to the one below, so lol10 would stand for 10^10 copies of "lol",
  // about 30 GB of text.
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY lol0 "lol">)";
  for (int level = 1; level <= 10; ++level) {
    laughs += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&lol" + std::to_string(level - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><rss version=\"2.0\"><channel><title>&lol10;</title></channel></rss>";

  // This one needs no nesting: 50,000 references to an entity of 50,000 characters would give 2.5
  // billion characters from a document of about 300 KB.
  std::string quadratic = R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY big ")" + std::string(50'000, 'a') +
                          R"(">]><rss version="2.0"><channel><title>)";
  for (int i = 0; i < 50'000; ++i) quadratic += "&big;";
  quadratic += "</title></channel></rss>";

  // Files, the network, parameter entities and plain internal text are all covered, since the
  // declaration itself is refused, whatever it points to and whether or not it is used.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file entity", "<!DOCTYPE rss [<!ENTITY x SYSTEM \"" + file_url +
                          "\">]><rss version=\"2.0\"><channel><title>&x;</title></channel></rss>"},
      {"network entity", "<!DOCTYPE rss [<!ENTITY x SYSTEM \"" + connection_watch.url() +
                             "\">]><rss version=\"2.0\"><channel><title>&x;</title></channel></rss>"},
      {"parameter entity",
       "<!DOCTYPE rss [<!ENTITY % p SYSTEM \"" + file_url + "\"> %p;]><rss version=\"2.0\"><channel/></rss>"},
      {"billion laughs", laughs},
      {"quadratic expansion", quadratic},
  };
  for (const auto& [name, document] : cases) {
    SCOPED_TRACE(name);
    // An expansion would not end in time: the test's own time limit catches it.
    EXPECT_EQ(error_of(document), "entity declarations are not allowed");
  }
  // Checked once after all the documents, and before expect_watches_work sets off both watches.
  EXPECT_FALSE(file_watch.touched());
  EXPECT_FALSE(connection_watch.connected());
  expect_watches_work(file_watch, connection_watch);
}

TEST(UntrustedXml, ExternalDtdsAreNeitherReadNorFetched) {
  testing::TempDir dir;
  const auto dtd = dir / "feed.dtd";
  // Declares the very entity the title uses, so loading the DTD would show in the title as well as
  // in the watches.
  testing::write_text(dtd, "<!ENTITY title \"from the DTD\">");
  const FileWatch file_watch(dtd);
  const ConnectionWatch connection_watch;
  for (const std::string& url : {"file://" + dtd.string(), connection_watch.url()}) {
    SCOPED_TRACE(url);
    // A document type that only names an external DTD is accepted, unlike one that declares
    // entities itself.
    const auto view = parse_ok("<!DOCTYPE rss SYSTEM \"" + url +
                               "\"><rss version=\"2.0\"><channel><title>T &title;</title></channel></rss>");
    // With the declaration never read, the reference is unknown and stays as it was written.
    EXPECT_EQ(view.title, "T &title;");
  }
  EXPECT_FALSE(file_watch.touched());
  EXPECT_FALSE(connection_watch.connected());
  expect_watches_work(file_watch, connection_watch);
}

TEST(UntrustedXml, NothingIsWrittenToStandardError) {
  ::testing::internal::CaptureStderr();
  // Each document fails or is repaired in its own way: unclosed elements, HTML, bytes that are no
  // markup, an unknown encoding, a refused entity and broken JSON. By default libxml2 prints its
  // errors to standard error, so one parse without its own error handling would show here.
  for (std::string_view document :
       {"<rss><channel><title>A & B</title>", "<html><body><p>x</body>", "\x01\x02 not xml",
        "<?xml encoding='nope'?><a/>", "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>", "{\"broken\": "}) {
    (void)parse_feed(document);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- Encodings ----

std::string utf16le_with_bom(std::u16string_view text) {
  // The byte order mark FF FE announces little-endian units. Each unit is then written low byte
  // first, so U+03A9 becomes A9 03.
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Writes the high byte first and no mark, so "<" becomes 00 3C and the reader has to recognise the
// encoding from that pattern alone.
std::string utf16be(std::u16string_view text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  return bytes;
}

TEST(FeedEncodings, TextIsDecodedAsTheDocumentDeclaresAndHandedOnAsUtf8) {
  struct Case {
    std::string name;
    std::string document;
    std::string title;
  };
  // The bytes 93, 94 and 80 tell windows-1252 from ISO-8859-1: here they are curly quotes and the
  // euro sign, there control characters. In the last case the mark must be passed over before the
  // document can be seen to start with a brace.
  const std::vector<Case> cases = {
      {"ISO-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>Caf\xE9</title></channel></rss>",
       "Caf\u00E9"},
      {"windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><title>\x93quoted\x94 "
       "\x80</title></channel></rss>",
       "\u201Cquoted\u201D \u20AC"},
      {"UTF-16LE with BOM",
       utf16le_with_bom(
           u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><rss><channel><title>Caf\u00E9 \u03A9</title></channel></rss>"),
       "Caf\u00E9 \u03A9"},
      {"UTF-16BE without BOM or declaration", utf16be(u"<rss><channel><title>Caf\u00E9</title></channel></rss>"),
       "Caf\u00E9"},
      {"unknown declared encoding, read as UTF-8",
       "<?xml version=\"1.0\" encoding=\"no-such-charset\"?><rss><channel><title>Caf\xC3\xA9</title></channel></rss>",
       "Caf\u00E9"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF<rss><channel><title>Caf\xC3\xA9</title></channel></rss>", "Caf\u00E9"},
      {"JSON with BOM", "\xEF\xBB\xBF{\"version\": \"https://jsonfeed.org/version/1.1\", \"title\": \"Caf\xC3\xA9\"}",
       "Caf\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ok(c.document).title, c.title);
  }
}

TEST(FeedEncodings, InvalidBytesNeverReachTheRecords) {
  const std::vector<std::string> documents = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss><channel><title>Caf\xE9 \xFF\xFE</title>"
      "<item><title>\xC3</title><description>ok \xED\xA0\x80</description></item></channel></rss>",
      "{\"version\": \"https://jsonfeed.org/version/1.1\", \"title\": \"\xFF\", \"items\": "
      "[{\"id\": \"\\udc00\", \"title\": \"\xC0\xAF\", \"summary\": \"\\ud800\\udc00\"}]}",
  };
  for (const auto& document : documents) {
    // These documents must still parse: bad bytes cost some text, not the feed. What takes their
    // place is left open, as long as the result is valid UTF-8.
    const auto view = parse_ok(document);
    EXPECT_TRUE(is_valid_utf8(view.title)) << view.title;
    for (const EntryView& entry : view.entries) {
      for (const std::string* text : {&entry.id, &entry.title, &entry.summary, &entry.corpus}) {
        EXPECT_TRUE(is_valid_utf8(*text)) << *text;
      }
    }
  }
}

// ---- Broken documents ----

TEST(BrokenFeeds, CommonBreakagesAreRepaired) {
  struct Case {
    std::string_view name;
    std::string_view document;
    std::string_view title;
    std::string_view link;
  };
  // The repair must touch only what is broken. A bare "&" is kept as text and "&bogus;" stays as
  // written, but "&amp;" in a link is already right and is decoded once, and inside CDATA nothing
  // is decoded, so "&amp;" keeps its five characters.
  const std::vector<Case> cases = {
      {"bare ampersands",
       "<rss><channel><item><title>Fish & Chips &</title>"
       "<link>https://example.org/?a=1&b=2</link></item></channel></rss>",
       "Fish & Chips &", "https://example.org/?a=1&b=2"},
      {"control characters",
       "<rss><channel><item><title>Bad\x01 char\x1F</title>"
       "<link>https://example.org/\x0B</link></item></channel></rss>",
       "Bad char", "https://example.org/"},
      {"HTML and unknown entities",
       "<rss><channel><item><title>A&nbsp;&mdash;&bogus;</title>"
       "<link>https://example.org/</link></item></channel></rss>",
       "A\u00A0\u2014&bogus;", "https://example.org/"},
      {"ampersand in CDATA stays",
       "<rss><channel><item><title><![CDATA[R&D &amp;]]></title>"
       "<link>https://example.org/?a&amp;b</link></item></channel></rss>",
       "R&D &amp;", "https://example.org/?a&b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = parse_ok(c.document);
    ASSERT_EQ(view.entries.size(), 1u);
    EXPECT_EQ(view.entries[0]->title, c.title);
    EXPECT_EQ(view.entries[0]->link, c.link);
  }
}

TEST(BrokenFeeds, ItemsSwallowedByAnUnclosedElementAreStillRead) {
  // The category element is never closed, so both items end up inside it and not directly under
  // the channel. The enclosure is left open too, so the first </item> has to close it as well.
  const auto feed = read_ok(R"(<rss version="2.0"><channel><title>T</title>
<itunes:category xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" text="Tech">
<item><title>One</title><enclosure url="https://example.org/1.mp3"></item>
<item><title>Two</title></item>
</channel></rss>)");
  // Two separate items: the second must not be taken for a part of the first.
  ASSERT_EQ(feed.items.size(), 2u);
  EXPECT_EQ(feed.items[0].title, "One");
  EXPECT_EQ(feed.items[1].title, "Two");
}

TEST(BrokenFeeds, ATruncatedDocumentKeepsWhatWasReadBeforeTheCut) {
  const auto view = parse_ok(
      "<rss version=\"2.0\"><channel><title>T</title><item><title>One</title><link>https://example.org/1</link>"
      "</item><item><title>Tw");
  // The item in which the document breaks off still counts. Its title is not checked, only that
  // the complete item before it is whole.
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0]->title, "One");
  EXPECT_EQ(view.entries[0]->link, "https://example.org/1");
}

TEST(BrokenFeeds, DocumentsThatAreNoFeedFailWithTheParsersMessage) {
  // Far beyond the 512 levels of nesting allowed in JSON, and never closed.
  std::string deep_json(100'000, '[');
  std::string deep_xml;
  // The expected message is still the one about the root element, so 10,000 open elements must not
  // bring the parser down or change the answer.
  for (int i = 0; i < 10'000; ++i) deep_xml += "<a>";
  std::string flood = "<z";
  // 300 attributes are over the limit of 256. Placed inside a root that is no feed, they show that
  // the limit is reported ahead of the wrong root.
  for (int i = 0; i < 300; ++i) flood += " a" + std::to_string(i) + "=''";
  flood += "/>";
  struct Case {
    std::string name;
    std::string document;
    // Only the start is compared, because what follows may be the parser's own wording or a
    // position.
    std::string message_start;
  };
  // The gzip case gives its length explicitly, as the literal contains zero bytes and would
  // otherwise end at the first of them. A root element is named with its prefix, as in <rdf:RDF>.
  // Blank text counts as empty, while other text that is no markup is an XML error.
  const std::vector<Case> cases = {
      {"empty", "", "empty document"},
      {"blank", " \n\t ", "empty document"},
      {"HTML page", "<!DOCTYPE html>\n<html><head><title>Hi</title></head><body><p>x</body></html>",
       "not a feed: root element <html>"},
      {"other XML", "<note><to>you</to></note>", "not a feed: root element <note>"},
      {"RDF without RSS", "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>",
       "not a feed: root element <rdf:RDF>"},
      {"not markup", "hello world", "XML parse error: "},
      {"gzip bytes", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8), "XML parse error: "},
      {"deep XML", deep_xml, "not a feed: root element <a>"},
      // Refused alike whether the one-pass reader or libxml2 takes it.
      {"no feed, flooded later", "<note>" + flood + "</note>", "XML parse error: element <z> has more than 256"},
      {"no feed, flooded later, libxml2", "<!DOCTYPE note><note>" + flood + "</note>",
       "XML parse error: element <z> has more than 256"},
      {"truncated JSON", R"({"version": "https://jsonfeed.org/version/1.1", "items": [{"id": )", "JSON parse error: "},
      {"deep JSON", deep_json, "JSON parse error: "},
      {"JSON that is no feed", R"({"rss": {"version": "2.0"}})", "not a feed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(error_of(c.document).starts_with(c.message_start)) << error_of(c.document);
  }
}

}  // namespace
}  // namespace lumenor
