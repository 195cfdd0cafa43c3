/*
 * Checks how OPML subscription lists are read, imported and exported. The plain tests hand text
 * straight to read_opml and compare the flat list of names and URLs it returns. The fixture tests
 * point app.sidebar.opml_path at a file in the fixture's folder, run the import or export command,
 * and then look at the feeds in app.state, the saved state, the status line and the requests
 * posted to the worker. The export test closes the loop by reading its own output back.
 */
#include "app/opml.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::read_text;
using testing::write_text;

// The outlines cover padded attributes, two levels of folders, an outline with only a URL, and
// character references. The text is pure ASCII, so the accented letter can come only from its
// numeric reference, whatever encoding is declared.
constexpr const char* kNestedOpml = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<opml version="1.0">
  <head><title>Subscriptions</title></head>
  <body>
    <outline text="Physics">
      <outline text="Nature Physics" title=" Nat. Phys. " type="rss" xmlUrl=" https://nature.example/nphys.rss "/>
      <outline text="Deeper">
        <outline text="arXiv hep-th" xmlUrl="https://arxiv.example/hep-th"/>
      </outline>
    </outline>
    <outline xmlUrl="https://untitled.example/feed"/>
    <outline text="Caf&#233; &amp; Chemistry" xmlUrl="https://chem.example/rss?a=1&amp;b=2"/>
  </body>
</opml>)";

TEST(Opml, NestedOutlinesAreFlattenedInDocumentOrder) {
  auto feeds = read_opml(kNestedOpml);
  ASSERT_TRUE(feeds.ok()) << feeds.failure().full();
  // A title wins over the text, and both it and the URL lose their outer spaces. Physics and
  // Deeper have no xmlUrl and give no entry of their own. With neither title nor text, the URL
  // serves as the name.
  const std::vector<OpmlFeed> expected = {
      {"Nat. Phys.", "https://nature.example/nphys.rss"},
      {"arXiv hep-th", "https://arxiv.example/hep-th"},
      {"https://untitled.example/feed", "https://untitled.example/feed"},
      {"Caf\u00e9 & Chemistry", "https://chem.example/rss?a=1&b=2"},
  };
  EXPECT_EQ(*feeds, expected);
}

TEST(Opml, MalformedOrForeignDocumentsAreRefused) {
  // In order: an outline never closed, a bare ampersand, a root other than opml, no body, a
  // document type that declares an entity, and no text at all.
  const char* documents[] = {
      "<opml version=\"2.0\"><body><outline xmlUrl=\"https://a.example\"></body></opml>",
      "<opml version=\"2.0\"><body><outline text=\"A & B\" xmlUrl=\"https://a.example\"/></body></opml>",
      "<rss version=\"2.0\"><channel><title>x</title></channel></rss>",
      "<opml version=\"2.0\"><head/></opml>",
      "<!DOCTYPE opml [<!ENTITY big \"xxxxxxxx\">]><opml><body><outline text=\"&big;\" xmlUrl=\"u\"/></body></opml>",
      "",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    EXPECT_FALSE(read_opml(document).ok());
  }
}

class OpmlCommands : public ::testing::Test, protected testing::PostingAppFixture {
 protected:
  // Call this before import_opml, which takes no argument and finds its file through the sidebar
  // path.
  std::filesystem::path opml_file(std::string_view text) {
    auto path = dir / "list.opml";
    write_text(path, text);
    app.sidebar.opml_path = path.string();
    return path;
  }
};

TEST_F(OpmlCommands, ImportSkipsFeedsAlreadySubscribedOrListedTwice) {
  // This feed has two URLs, its own and an extra one, and an outline matching either must count as
  // already subscribed.
  add_feed("Existing", {}, {"https://arxiv.example/hep-th"});
  const auto path = opml_file(R"(<opml version="2.0"><body>
      <outline text="Old" xmlUrl="https://feeds.example/Existing"/>
      <outline text="Extra" xmlUrl="https://arxiv.example/hep-th"/>
      <outline text="New" xmlUrl="https://new.example/rss"/>
      <outline text="New again" xmlUrl="https://new.example/rss"/>
    </body></opml>)");

  app.import_opml();

  // Of four outlines one is added: Old matches the feed's own URL, Extra matches its second URL,
  // and New again repeats a URL listed just before it. That gives the 1 and the 3 in the status.
  ASSERT_EQ(app.state.feeds.size(), 2u);
  EXPECT_EQ(app.state.feeds[1], (FeedConfig{"New", "https://new.example/rss", {}, {}}));
  EXPECT_EQ(saved_state().feeds, app.state.feeds);
  EXPECT_EQ(app.status.rfind("Imported 1 feed(s) from " + path.string() + "; 3 already subscribed. Refreshing: 0 of 2…", 0),
            0u)
      << app.status;
  // The imported feeds are read at once, with every other feed that needs it, by one refresh.
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  const auto& refresh = std::get<job::RefreshAll>(requests[0]);
  ASSERT_EQ(refresh.feeds.size(), 2u);
  EXPECT_EQ(refresh.feeds[1].urls, std::vector<std::string>{"https://new.example/rss"});

  // New is subscribed by now, so all four outlines are skipped. The earlier posted() call already
  // took the first refresh out, so a request seen here would come from this second import.
  app.import_opml();
  EXPECT_EQ(app.status, "Imported 0 feed(s) from " + path.string() + "; 4 already subscribed.");
  EXPECT_TRUE(posted().empty()) << "nothing new, nothing fetched";
}

TEST_F(OpmlCommands, AMalformedOrMissingFileChangesNothing) {
  add_feed("Existing");
  const AppState before = app.state;
  opml_file("<opml version=\"2.0\"><body><outline text=\"New\" xmlUrl=\"https://new.example/rss\"></body>");
  app.import_opml();
  EXPECT_EQ(app.state, before);
  // No state file at all shows that the refused import did not even save an unchanged state.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  EXPECT_EQ(app.status.rfind("OPML import failed: XML parse error: ", 0), 0u) << app.status;

  // The second failure must come from reading the file, not from parsing it, hence the different
  // prefix below.
  app.sidebar.opml_path = (dir / "missing.opml").string();
  app.import_opml();
  EXPECT_EQ(app.state, before);
  EXPECT_EQ(app.status.rfind("OPML import failed: Reading \"", 0), 0u) << app.status;
}

TEST_F(OpmlCommands, ExportedFeedsReadBackAsTheyWere) {
  // These characters need escaping inside an attribute. An XML parser turns a raw tab there into a
  // space, so the tab survives only if it is written as a character reference.
  add_feed("Fish & \"Chips\" <weekly>\tnews", {}, {"https://extra.example/a?x=1&y=2"});
  add_feed("Caf\u00e9");
  app.sidebar.opml_path = (dir / "out.opml").string();

  app.export_opml();
  // Two feeds give three entries because each URL is exported separately; the extra URL repeats
  // its feed's name.
  EXPECT_EQ(app.status, "Exported 3 feed(s) to " + (dir / "out.opml").string() + ".");

  auto feeds = read_opml(read_text(dir / "out.opml"));
  ASSERT_TRUE(feeds.ok()) << feeds.failure().full();
  const std::vector<OpmlFeed> expected = {
      {"Fish & \"Chips\" <weekly>\tnews", "https://feeds.example/Fish & \"Chips\" <weekly>\tnews"},
      {"Fish & \"Chips\" <weekly>\tnews", "https://extra.example/a?x=1&y=2"},
      {"Caf\u00e9", "https://feeds.example/Caf\u00e9"},
  };
  EXPECT_EQ(*feeds, expected);

  // Into an empty list, every URL comes back as a feed of its own.
  std::vector<FeedConfig> fresh;
  auto imported = import_opml_file(fresh, dir / "out.opml");
  ASSERT_TRUE(imported.ok());
  // The first two entries share a name and are still both added, so duplicates are judged by URL
  // and not by name.
  EXPECT_EQ(imported->added, 3u);
}

TEST(OpmlPath, ATildeIsTheHomeFolder) {
  const char* home = std::getenv("HOME");
  // The expected paths are built from HOME, so without an absolute one there is nothing to compare
  // with.
  if (home == nullptr || *home != '/') GTEST_SKIP() << "no home folder";
  EXPECT_EQ(expand_home(" ~/lists/feeds.opml "), std::filesystem::path(home) / "lists/feeds.opml");
  // A tilde is expanded only at the start of the path; later in a name it is an ordinary
  // character.
  EXPECT_EQ(expand_home("/tmp/~x.opml"), std::filesystem::path("/tmp/~x.opml"));
  EXPECT_EQ(default_opml_path(), (std::filesystem::path(home) / "feeds.opml").string());
}

}  // namespace
}  // namespace lumenor
