// Harvested articles are kept: an article belongs to every journal that
// brought it, and a journal edited in the program (deleted and added again)
// keeps its articles and what the harvester remembers.

#include <curl/curl.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "companion/harvest_fixture.h"
#include "worker/feed_parser.h"

namespace lumenor {
namespace {

using testing::Harvesting;

// An RSS document whose items are these DOIs.
std::string rss_of(const std::vector<std::string>& dois) {
  // The DOIs go into the XML unescaped, so they must hold no `&` or `<`. The guid URL built here
  // is what the feeds later show as the entry id.
  std::string items;
  for (const auto& doi : dois) {
    items += "<item><title>On " + doi + "</title><guid>https://doi.org/" + doi + "</guid></item>";
  }
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>F</title>" + items + "</channel></rss>";
}

class JournalArticles : public Harvesting {
 protected:
  // Serves a fixed feed under the path and records each request in `seen_`, including those
  // answered with 304. Without an etag the handler sends no validator and answers in full every
  // time, so a repeated harvest gets the same items again.
  void serve(const std::string& path, std::vector<std::string> dois, std::string etag = "") {
    api_.routes().Get(path, [this, dois, etag](const httplib::Request& request, httplib::Response& response) {
      seen_.add(request);
      if (!etag.empty()) {
        response.set_header("ETag", etag);
        if (request.get_header_value("If-None-Match") == etag) {
          response.status = 304;
          return;
        }
      }
      response.set_content(rss_of(dois), "application/rss+xml");
    });
  }
  // The values are pasted into the JSON as they are, so a quote or backslash in one of them would
  // break the request body.
  void add_feed(const std::string& short_name, const std::string& path, const std::string& name = "") {
    add_journal(R"({"name":")" + name + R"(","short_name":")" + short_name + R"(","source":"rss","api_base":")" +
                api_.url(path) + R"("})");
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  void remove(const std::string& short_name) {
    auto removed = companion().client().Delete("/config/journals/" + short_name);
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->status, 200);
  }
  // The entry ids of a served feed, in order.
  std::vector<std::string> ids(const std::string& path) {
    // A failed request, a status other than 200 and an unparsable body all give an empty list,
    // just like a feed without entries.
    auto served = companion().client().Get(path);
    std::vector<std::string> found;
    if (!served || served->status != 200) return found;
    auto feed = parse_feed(served->body);
    if (!feed) return found;
    for (const auto& entry : feed->entries) found.push_back(entry->id);
    return found;
  }
  // Order is ignored but repeats are not: an article listed twice makes the comparison with the
  // expected set fail.
  std::multiset<std::string> id_set(const std::string& path) {
    auto list = ids(path);
    return {list.begin(), list.end()};
  }
  // Ages the removal of every journal by a day, as if that much time had passed.
  void a_day_passes() {
    // Opens the companion's own database file through a second connection, while the server is
    // running.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((companion().data() / "companion.db").c_str(), &db), SQLITE_OK);
    // A day has 86400 seconds, so the shift puts a removal made just now one second past it. Only
    // journals already removed have a row to age, so this has to come after `remove`.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE removed_journals SET removed_s = removed_s - 86401", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
};

const std::string kShared = "https://doi.org/10.5555/shared";
const std::string kOnlyA = "https://doi.org/10.5555/a";
const std::string kOnlyB = "https://doi.org/10.5555/b";

TEST_F(JournalArticles, AnArticleBroughtByTwoJournalsStaysWithTheOtherWhenOneIsDeleted) {
  serve("/a.xml", {"10.5555/shared", "10.5555/a"});
  serve("/b.xml", {"10.5555/shared", "10.5555/b"});
  add_feed("a", "/a.xml");
  add_feed("b", "/b.xml");
  // The shared article counts for both journals here, although the combined feed below lists three
  // entries and not four.
  ASSERT_EQ(harvest()->body, "a: 2 article(s)\nb: 2 article(s)\n");
  EXPECT_EQ(id_set("/feeds/a"), (std::multiset<std::string>{kShared, kOnlyA}));
  EXPECT_EQ(id_set("/feeds/b"), (std::multiset<std::string>{kShared, kOnlyB}));
  EXPECT_EQ(id_set("/feeds"), (std::multiset<std::string>{kShared, kOnlyA, kOnlyB})) << "each article once";

  remove("b");
  EXPECT_EQ(id_set("/feeds/a"), (std::multiset<std::string>{kShared, kOnlyA}));
  EXPECT_EQ(id_set("/feeds"), (std::multiset<std::string>{kShared, kOnlyA}));
  remove("a");
  // Both removals are aged. The test then asks for no harvest after adding "a" again, so an entry
  // in the feed could only be a kept one.
  a_day_passes();
  add_feed("a", "/a.xml");  // past the day, nothing of the old journals comes back
  EXPECT_TRUE(ids("/feeds").empty());
}

TEST_F(JournalArticles, AJournalEditedByDeletingAndAddingItKeepsItsArticlesAndHarvestState) {
  // The inner quotes belong to the value, as HTTP writes an entity tag. The second source has
  // none.
  serve("/feed.xml", {"10.5555/a", "10.5555/b"}, "\"v1\"");
  serve("/other.xml", {"10.5555/c"});
  add_feed("lab", "/feed.xml", "Lab");
  ASSERT_EQ(harvest("lab")->body, "lab: 2 article(s)\n");

  // A new display name: the same source, so the conditional request goes on.
  remove("lab");
  add_feed("lab", "/feed.xml", "Lab, renamed");
  EXPECT_EQ(id_set("/feeds/lab"), (std::multiset<std::string>{kOnlyA, kOnlyB}));
  // "not modified" proves that the etag outlived the deletion: the handler answers 304 only when
  // the request brings back the same value.
  EXPECT_EQ(harvest("lab")->body, "lab: not modified\n");
  EXPECT_EQ(seen_.all().back().get_header_value("If-None-Match"), "\"v1\"");

  // Another source: the articles stay, what was remembered of the old source does not.
  remove("lab");
  add_feed("lab", "/other.xml", "Lab");
  // The count is what this harvest brought, one article, while the journal's feed grows to three.
  EXPECT_EQ(harvest("lab")->body, "lab: 1 article(s)\n");
  EXPECT_FALSE(seen_.all().back().has_header("If-None-Match"));
  EXPECT_EQ(id_set("/feeds/lab"), (std::multiset<std::string>{kOnlyA, kOnlyB, "https://doi.org/10.5555/c"}));

  // Added again more than a day after its deletion, it starts afresh.
  remove("lab");
  a_day_passes();
  add_feed("lab", "/feed.xml", "Lab");
  EXPECT_TRUE(ids("/feeds/lab").empty());
  // The source still has the etag "v1", so a remembered one would have led to "not modified"
  // instead of two articles.
  EXPECT_EQ(harvest("lab")->body, "lab: 2 article(s)\n");
  EXPECT_FALSE(seen_.all().back().has_header("If-None-Match"));
}


TEST_F(JournalArticles, FeedValidatorsMoveWhenTheEntriesChangeDeletionsIncludedAndOnlyThen) {
  serve("/a.xml", {"10.5555/shared", "10.5555/a"});
  serve("/b.xml", {"10.5555/shared", "10.5555/b"});
  add_feed("a", "/a.xml");
  add_feed("b", "/b.xml");
  ASSERT_EQ(harvest()->status, 200);
  auto first = companion().client().Get("/feeds");
  const std::string etag = first->get_header_value("ETag");
  const std::string modified = first->get_header_value("Last-Modified");
  const std::string etag_of_a = companion().client().Get("/feeds/a")->get_header_value("ETag");

  // These sources send no etag and answer in full again, so unchanged validators have to come from
  // unchanged entries and not from a 304.
  ASSERT_EQ(harvest()->status, 200);
  auto again = companion().client().Get("/feeds");
  EXPECT_EQ(again->body, first->body) << "the same answers change nothing, not even an entry's updated";
  EXPECT_EQ(again->get_header_value("ETag"), etag);
  EXPECT_EQ(again->get_header_value("Last-Modified"), modified);

  remove("b");
  auto after = companion().client().Get("/feeds");
  EXPECT_NE(after->get_header_value("ETag"), etag);
  // The dates are parsed because their text starts with the weekday and does not sort by time.
  // They carry whole seconds, so the deletion must move the date by at least one second even when
  // it follows the harvest at once.
  EXPECT_GT(curl_getdate(after->get_header_value("Last-Modified").c_str(), nullptr), curl_getdate(modified.c_str(), nullptr));
  // Each validator is sent alone, since a server that gets both ignores If-Modified-Since and the
  // date would go untested.
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"If-None-Match", etag}, {"If-Modified-Since", modified}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(companion().client().Get("/feeds", {{name, value}})->status, 200) << "a copy from before is stale";
  }
  EXPECT_EQ(companion().client().Get("/feeds/a")->get_header_value("ETag"), etag_of_a) << "a's entries did not change";
}

TEST_F(JournalArticles, AnEntrysUpdatedMovesOnlyWhenItsMetadataChange) {
  // Atomic because the handler reads it on a server thread while the test sets it.
  std::atomic<bool> revised{false};
  api_.routes().Get("/r.xml", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string("<rss version=\"2.0\"><channel><item><title>") + (revised ? "Revised" : "First") +
                             "</title><guid>https://doi.org/10.5555/x</guid></item><item><title>Same</title>"
                             "<guid>https://doi.org/10.5555/y</guid></item></channel></rss>",
                         "application/rss+xml");
  });
  add_feed("r", "/r.xml");
  auto changed_at = [&] {
    std::map<std::string, Timestamp> times;
    for (const auto& article : articles("r")) times[article.key] = article.changed_at;
    return times;
  };
  ASSERT_EQ(harvest("r")->status, 200);
  auto first = changed_at();
  ASSERT_EQ(harvest("r")->status, 200);
  EXPECT_EQ(changed_at(), first);
  // Only the title of x differs from now on; y arrives in the same changed document and must still
  // keep its time.
  revised = true;
  ASSERT_EQ(harvest("r")->status, 200);
  auto later = changed_at();
  EXPECT_GT(later["doi:10.5555/x"], first["doi:10.5555/x"]);
  EXPECT_EQ(later["doi:10.5555/y"], first["doi:10.5555/y"]);
}

}  // namespace
}  // namespace lumenor
