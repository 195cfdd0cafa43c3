// Fetch results flowing from a real worker and a 127.0.0.1 server into the application.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/app_fixture.h"
#include "support/http_server.h"
#include "support/stall.h"

namespace lumenor {
namespace {

// The items are dated 1 June, 2 June and so on, so a later id is a newer article. The day is
// written as "0" plus a digit, which gives valid dates for up to nine ids. "solar" in each title
// matches the topic that feed_at sets.
std::string rss(const std::string& title, const std::vector<std::string>& ids) {
  std::string xml = "<rss version=\"2.0\"><channel><title>" + title + "</title>";
  int day = 1;
  for (const auto& id : ids) {
    xml += "<item><guid>" + id + "</guid><title>" + id + " about solar</title><pubDate>0" + std::to_string(day++) +
           " Jun 2025 10:00:00 GMT</pubDate></item>";
  }
  return xml + "</channel></rss>";
}

// Bases are destroyed in reverse: the application, and with it the worker's
// connections, goes before the server, which then has nothing to wait for.
struct ServerFirst {
  testing::HttpServer server_;
};

// The worker fetches over real connections on its own time, but its answers wait in response_rx
// until the test applies them. A test can therefore change the application between a request and
// its answer without a race.
class AppliedResponses : public ::testing::Test, protected ServerFirst, protected testing::AppFixture {
 protected:
  AppliedResponses() : AppFixture(start_worker()) {}

  // Adds a feed and then points it at the local server, whose address is known only at run time.
  // The first path becomes the main URL and the rest extra URLs, so `paths` must not be empty.
  FeedIndex feed_at(const std::string& name, std::vector<std::string> paths) {
    FeedIndex index = add_feed(name);
    auto& feed = app.state.feeds[index];
    feed.url = server_.url(paths.front());
    for (std::size_t i = 1; i < paths.size(); ++i) feed.extra_urls.push_back(server_.url(paths[i]));
    feed.topics = {{"Solar", {"solar"}}};
    return index;
  }

  // A route that answers `status` with a Retry-After; the count of requests it had.
  std::shared_ptr<std::atomic<int>> throttle(const std::string& path, int status, std::string retry_after) {
    // The counter is shared between the route's handler and the test, so it lives as long as
    // either needs it. It is atomic because the server raises it while the test reads it.
    auto asked = std::make_shared<std::atomic<int>>(0);
    server_.routes().Get(path, [asked, status, retry_after](const httplib::Request&, httplib::Response& response) {
      ++*asked;
      response.status = status;
      response.set_header("Retry-After", retry_after);
    });
    return asked;
  }

  // With an `etag`, a request that sends the same validator back gets a 304 without a body.
  // Without one, the full document is sent each time.
  void serve(const std::string& path, std::string body, std::string etag = "") {
    server_.routes().Get(path, [body = std::move(body), etag](const httplib::Request& request, httplib::Response& response) {
      if (!etag.empty() && request.get_header_value("If-None-Match") == etag) {
        response.status = 304;
        return;
      }
      if (!etag.empty()) response.set_header("ETag", etag);
      response.set_content(body, "application/rss+xml");
    });
  }

  // Runs frames' first step until `count` answers have been applied.
  void wait_for_answers(std::size_t count) {
    // `count` is the total since the test began, not the number still to come: after
    // wait_for_answers(1), the next single answer is waited for with 2. The wait gives up after
    // 1000 rounds of 5 ms, about five seconds.
    for (int i = 0; i < 1000 && applied_ < count; ++i) {
      while (auto response = app.response_rx.try_receive()) {
        app.apply_response(std::move(*response));
        ++applied_;
      }
      if (applied_ < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // More answers than expected fail here as well. A failed ASSERT leaves only this helper, so
    // the calling test goes on to its own checks.
    ASSERT_EQ(applied_, count);
  }

  std::size_t applied_ = 0;
};

TEST_F(AppliedResponses, FreshAnswerReplacesViewCacheAndCounts) {
  serve("/one", rss("One", {"a", "b"}), "\"v1\"");
  FeedIndex feed = feed_at("One", {"/one"});
  // The list is asked for once while the feed is still empty, so the later check shows that the
  // answer replaces a result already worked out.
  app.filtered_sorted_entries(feed);
  app.request_fetch(feed);
  wait_for_answers(1);

  EXPECT_EQ(app.status, "Fetched 2 entries.");
  // b is dated 2 June and a 1 June, and the newer article comes first.
  EXPECT_EQ(ids(app.filtered_sorted_entries(feed)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(app.articles.feed_generation.at(feed), 1u);
  EXPECT_TRUE(app.articles.last_fetched.contains(feed));
  const CachedEntry& record = app.articles.feed_cache.at(server_.url("/one"));
  EXPECT_EQ(record.etag, "\"v1\"");
  EXPECT_EQ(record.view.entries.size(), 2u);
  EXPECT_EQ(app.articles.topic_counts.at({feed, "Solar"}), std::make_pair(std::size_t{2}, std::size_t{2}));
  app.wait_for_saves();
  auto saved = from_json<FeedCache>(testing::read_text(dir / "feeds_cache.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(server_.url("/one")).etag, "\"v1\"");

  // The second fetch sends the validator, gets a 304 and keeps what it had.
  Timestamp first_fetch = record.fetched_at;
  // The mark is set by hand to show that a 304 clears it: the server was reached, even if it had
  // nothing new. The fetch time was copied above because `record` refers into the cache that the
  // next answer may change.
  app.articles.offline_feeds.insert(feed);
  app.request_fetch(feed);
  wait_for_answers(2);
  EXPECT_EQ(app.status, "Feed up to date (304 Not Modified).");
  EXPECT_EQ(app.articles.feed_generation.at(feed), 1u);
  EXPECT_EQ(app.articles.feed_cache.at(server_.url("/one")).fetched_at, first_fetch);
  EXPECT_FALSE(app.articles.offline_feeds.contains(feed));
  EXPECT_EQ(app.articles.feed_views.at(feed).entries.size(), 2u);
}

// A copy fetched after its paper was marked takes the marks under its own id
// at the next frame, and keeps them when the first copy leaves its feed.
TEST_F(AppliedResponses, AFetchedCopyOfAMarkedPaperKeepsTheMarksWhenTheFirstCopyLeaves) {
  // The server's handler reads the flag while the test sets it, hence the atomic.
  std::atomic<bool> withdrawn = false;
  server_.routes().Get("/preprints", [&withdrawn](const httplib::Request&, httplib::Response& response) {
    const std::string preprint =
        "<item><guid>arxiv-1</guid><title>Solar cells</title><link>https://arxiv.org/abs/2401.00001v1</link></item>";
    response.set_content(std::string("<rss version=\"2.0\"><channel><title>Preprints</title>") +
                             (withdrawn ? "" : preprint) + "</channel></rss>",
                         "application/rss+xml");
  });
  // Both links carry the arXiv number 2401.00001, one as an abstract page with a version and one
  // as a DOI. That is how j-1 is known to be the same paper as arxiv-1, though the guids differ.
  serve("/journal",
        "<rss version=\"2.0\"><channel><title>Journal</title><item><guid>j-1</guid><title>Solar cells</title>"
        "<link>https://doi.org/10.48550/arXiv.2401.00001</link></item></channel></rss>");
  const FeedIndex preprints = feed_at("Preprints", {"/preprints"});
  const FeedIndex journal = feed_at("Journal", {"/journal"});
  app.request_fetch(preprints);
  wait_for_answers(1);
  app.toggle_read("arxiv-1");
  app.toggle_star("arxiv-1");
  app.set_note("arxiv-1", "promising");

  app.request_fetch(journal);
  wait_for_answers(2);
  // wait_for_answers applies answers one by one and leaves out the rest of a frame's step. This
  // call runs that step, which carries the marks over to the new copy.
  app.apply_responses();
  app.save_state();
  // The marks must be under the journal's id both in memory and in the file, or they would be lost
  // on the next start.
  for (const AppState& state : {app.state, saved_state()}) {
    EXPECT_TRUE(state.read_ids.contains("j-1"));
    EXPECT_TRUE(state.starred_ids.contains("j-1"));
    EXPECT_EQ(state.notes.at("j-1"), "promising");
  }

  // From now on the preprint feed is an empty channel, so the copy that was marked first
  // disappears and only the journal's is left to carry the marks.
  withdrawn = true;
  app.request_fetch(preprints);
  wait_for_answers(3);
  app.apply_responses();
  ASSERT_TRUE(app.articles.feed_views.at(preprints).entries.empty());
  const EntryView& copy = *app.articles.feed_views.at(journal).entries[0];
  EXPECT_TRUE(app.entry_read(copy));
  EXPECT_TRUE(app.entry_starred(copy));
  EXPECT_EQ(app.paper_note("j-1"), "promising");
  EXPECT_EQ(app.unread_count(journal), 0u);
}

TEST_F(AppliedResponses, EachUrlOfAFeedKeepsItsOwnDocument) {
  serve("/a", rss("A", {"a1"}), "\"a\"");
  serve("/b", rss("B", {"b1", "b2"}), "\"b\"");
  FeedIndex feed = feed_at("Two", {"/a", "/b"});
  app.request_fetch(feed);
  wait_for_answers(1);
  // The view joins both documents, 1 + 2 = 3 articles, while the cache keeps them apart by URL.
  // Each URL can then be answered with a 304 on its own.
  EXPECT_EQ(app.articles.feed_views.at(feed).entries.size(), 3u);
  EXPECT_EQ(app.articles.feed_cache.at(server_.url("/a")).view.entries.size(), 1u);
  EXPECT_EQ(app.articles.feed_cache.at(server_.url("/b")).view.entries.size(), 2u);

  // Both URLs now answer 304: their own cached documents make up the feed.
  app.request_fetch(feed);
  wait_for_answers(2);
  EXPECT_EQ(app.status, "Feed up to date (304 Not Modified).");
  EXPECT_EQ(app.articles.feed_views.at(feed).entries.size(), 3u);
}

TEST_F(AppliedResponses, FailedFetchShowsCachedArticlesOffline) {
  server_.routes().Get("/gone", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  FeedIndex feed = feed_at("Gone", {"/gone"});
  app.request_fetch(feed);
  wait_for_answers(1);
  EXPECT_EQ(app.status, "Fetch failed: non-200 response");
  EXPECT_FALSE(app.articles.offline_feeds.contains(feed));

  // A view is put in as if an earlier fetch had brought it. The same 404 now leaves something to
  // show, so the feed is marked offline; without articles it was a plain failure.
  app.articles.feed_views[feed] = FeedView{"Cached", std::nullopt, {testing::article("old")}};
  app.request_fetch(feed);
  wait_for_answers(2);
  EXPECT_EQ(app.status, "Fetch failed \u2014 showing cached data. (non-200 response)");
  EXPECT_TRUE(app.articles.offline_feeds.contains(feed));
  EXPECT_FALSE(app.articles.last_fetched.contains(feed));
}

TEST_F(AppliedResponses, AnswerFollowsItsFeedWhenIndicesShift) {
  serve("/first", rss("First", {"f1"}));
  serve("/second", rss("Second", {"s1", "s2"}));
  serve("/third", rss("Third", {"t1", "t2", "t3"}));
  feed_at("First", {"/first"});
  feed_at("Second", {"/second"});
  feed_at("Third", {"/third"});

  // The answer can arrive at any moment but is applied only in wait_for_answers, so the removal
  // below comes first. The request was made for index 1 and its answer has to land at index 0.
  app.request_fetch(1);
  app.state.selected_feed = 0;
  app.remove_selected_feed();  // the second feed is now at index 0
  wait_for_answers(1);
  EXPECT_EQ(app.articles.feed_views.at(0).title, "Second");
  EXPECT_FALSE(app.articles.feed_views.contains(1)) << "the third feed got nothing of the second's";

  app.request_fetch(1);  // the third feed
  app.state.selected_feed = 1;
  app.remove_selected_feed();
  // An answer that is dropped counts as applied too, so the total still rises to 2.
  wait_for_answers(2);
  EXPECT_EQ(app.articles.feed_views.size(), 1u) << "an answer for a removed feed is dropped";
  EXPECT_FALSE(app.articles.feed_cache.contains(server_.url("/third")));
}

TEST_F(AppliedResponses, ARefreshToldItsProgressAndOutcomeWhileAStalledFeedHoldsUpNothingElse) {
  testing::Stall stall;
  // The stalled feed has a server of its own, so its held request ties up nothing on the shared
  // one. `stall` is declared before it and so outlives the handler that refers to it.
  testing::HttpServer stalled(testing::HttpServer::Connections::CloseEach);
  stalled.routes().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
    stall.hold();
    response.set_content(rss("Stalled", {"s1"}), "application/rss+xml");
  });
  const auto throttled_requests = throttle("/busy", 429, "3600");
  serve("/a", rss("A", {"a1", "a2"}), "\"va\"");
  serve("/same", rss("Same", {"m1"}), "\"vm\"");
  serve("/late", rss("Late", {"l1"}));
  const FeedIndex a = feed_at("A", {"/a"});
  feed_at("Same", {"/same"});
  const FeedIndex busy = feed_at("Busy", {"/busy"});
  const FeedIndex slow = add_feed("Stalled");
  app.state.feeds[slow].url = stalled.url("/feed");
  // The record has a validator but no fetch time or age, so the feed does not count as up to date.
  // It is asked with "vm" and answers 304.
  CachedEntry cached;
  cached.etag = "\"vm\"";
  app.articles.feed_cache[server_.url("/same")] = cached;
  // The clock moves only when the test moves it, so the delay before the cache is written does not
  // depend on how fast the test runs.
  MonotonicTime clock = std::chrono::steady_clock::now();
  app.monotonic_clock = [&] { return clock; };

  app.refresh_all();
  EXPECT_EQ(app.status, "Refreshing: 0 of 4\u2026 (0 up to date, 0 held back by their servers)");
  // Once the stalled request is known to be held, the three other answers must arrive without it:
  // A is updated, Same is unchanged and Busy fails.
  ASSERT_TRUE(stall.wait_until_held(1));
  wait_for_answers(3);
  EXPECT_EQ(app.status, "Refreshing: 3 of 4\u2026");
  EXPECT_TRUE(app.feed_failed(busy));
  EXPECT_FALSE(app.feed_failed(a));
  const Timestamp until = app.articles.fetch_not_before.at(server_.url("/busy"));
  EXPECT_EQ(app.feed_status_tooltip(busy),
            "Last fetched: never\nLast answer: 429 Too Many Requests, next try " + minute_text(until));

  // What arrived is written a few seconds after the first answer, though the refresh goes on.
  app.wait_for_saves();
  EXPECT_FALSE(std::filesystem::exists(dir / "feeds_cache.json"));
  // After one second the call still returns a time to wait. After three the write is due, and an
  // empty result says that nothing is left to wait for.
  clock += std::chrono::seconds(1);
  EXPECT_TRUE(app.save_feed_cache_if_due(clock).has_value());
  clock += std::chrono::seconds(2);
  EXPECT_FALSE(app.save_feed_cache_if_due(clock).has_value());
  app.wait_for_saves();
  auto written = read_feed_cache(dir / "feeds_cache.json");
  EXPECT_TRUE(written.feed_cache.contains(server_.url("/a")));

  // During the stall: a feed added and a second refresh, then a click on a feed.
  const FeedIndex late = feed_at("Late", {"/late"});
  // The second refresh joins the running one. Only Late is added, making 4 + 1 = 5 feeds; those
  // that have answered and the one still out are not asked again.
  app.refresh_all();
  EXPECT_EQ(app.status, "Refreshing: 3 of 5\u2026 (0 up to date, 0 held back by their servers)");
  wait_for_answers(4);
  EXPECT_EQ(app.unread_count(late), 1u);
  EXPECT_EQ(app.status, "Refreshing: 4 of 5\u2026");
  // This single fetch adds an answer to the test's total but not to the refresh, whose progress
  // stays at 4 of 5.
  app.request_fetch(a);
  wait_for_answers(5);
  EXPECT_EQ(app.articles.last_answer.at(a), "304 Not Modified");
  app.request_fetch(slow);
  EXPECT_EQ(app.status, "Stalled is still being fetched\u2026");
  EXPECT_EQ(*throttled_requests, 1) << "the server that asked to wait was asked again";

  stall.release();
  wait_for_answers(6);
  // Updated are A, Late and Stalled, unchanged is Same and failed is Busy. A's later 304 came from
  // the click and does not change its place in the sum.
  EXPECT_EQ(app.status, "Refreshed 5 feeds: 3 updated, 1 unchanged, 1 failed");
  EXPECT_EQ(app.unread_count(slow), 1u);
  app.wait_for_saves();
  EXPECT_TRUE(read_feed_cache(dir / "feeds_cache.json").feed_cache.contains(stalled.url("/feed")))
      << "written at the end of the refresh";
}

TEST_F(AppliedResponses, AServerThatAskedToWaitIsNotAskedAfterARestart) {
  const auto throttled_requests = throttle("/busy", 503, "3600");
  const FeedIndex busy = feed_at("Busy", {"/busy"});
  app.request_fetch(busy);
  wait_for_answers(1);
  const Timestamp until = app.articles.fetch_not_before.at(server_.url("/busy"));
  app.on_exit();

  // The second application gets an empty cache but the same directory, so it can know the hold
  // only from the file written on exit.
  LumenorApp restarted(LoadedState{app.state, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}},
                       start_worker());
  EXPECT_EQ(restarted.articles.fetch_not_before.at(server_.url("/busy")), until);
  restarted.refresh_all();
  EXPECT_EQ(restarted.status, "Nothing to refresh (0 up to date, 1 held back by their servers).");
  restarted.request_fetch(busy);
  EXPECT_EQ(restarted.status, "Busy is not fetched before " + minute_text(until) + ": its server asked to wait.");
  EXPECT_EQ(restarted.feed_status_tooltip(busy),
            "Last fetched: never\nNext try: " + minute_text(until) + " (the server asked to wait)");
  EXPECT_TRUE(restarted.feed_failed(busy)) << "marked in the sidebar as it was before the restart";
  // A request sent by mistake would need a moment to reach the server, so the counter is read
  // after a short pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(*throttled_requests, 1);
  // The feed cache keeps its own format: the hold is in a file of its own.
  EXPECT_EQ(testing::read_text(dir / "feeds_cache.json").find("busy"), std::string::npos);
}

TEST_F(AppliedResponses, UpdateAnswersSetTheUpdateState) {
  // No fetch takes part here: the answers are made by hand. The same offer is applied twice, and
  // only the flag decides whether it is taken up.
  app.can_verify_releases = false;
  app.apply_response(answer::UpdateAvailable{"http://x/y", "lumenor", "v9.0.0"});
  EXPECT_TRUE(std::holds_alternative<update::Idle>(app.update_state)) << "a build without a key offers nothing";
  app.can_verify_releases = true;
  app.apply_response(answer::UpdateAvailable{"http://x/y", "lumenor", "v9.0.0"});
  ASSERT_TRUE(std::holds_alternative<update::Available>(app.update_state));
  EXPECT_EQ(std::get<update::Available>(app.update_state).tag, "v9.0.0");
  app.apply_response(answer::UpdateCheckFailed{"offline"});
  EXPECT_EQ(std::get<update::Failed>(app.update_state).message, "offline");
  app.apply_response(answer::UpToDate{});
  EXPECT_TRUE(std::holds_alternative<update::Idle>(app.update_state));
}

TEST_F(AppliedResponses, RefreshAllAppliesEachAnswerAndAsksAThrottledFeedAgainOnlyInItsTime) {
  const auto throttled_requests = throttle("/busy", 429, "1");
  serve("/a", rss("A", {"a1", "a2"}), "\"va\"");
  serve("/b", rss("B", {"b1"}), "\"vb\"");
  const FeedIndex a = feed_at("A", {"/a"});
  const FeedIndex b = feed_at("B", {"/b"});
  const FeedIndex busy = feed_at("Busy", {"/busy"});

  app.refresh_all();
  wait_for_answers(3);
  EXPECT_EQ(app.unread_count(a), 2u);
  EXPECT_EQ(app.unread_count(b), 1u);
  EXPECT_EQ(app.articles.last_answer.at(a), "2 new article(s)");
  EXPECT_EQ(app.articles.last_answer.at(busy), "429 Too Many Requests");
  EXPECT_EQ(app.status, "Refreshed 3 feeds: 2 updated, 0 unchanged, 1 failed");

  app.refresh_all();
  // A and B came without a maximum age, so they are asked again at once, while Busy is still
  // within its one second.
  EXPECT_EQ(app.status, "Refreshing: 0 of 2\u2026 (0 up to date, 1 held back by their servers)");
  wait_for_answers(5);
  EXPECT_EQ(app.articles.last_answer.at(b), "304 Not Modified");
  EXPECT_EQ(*throttled_requests, 1);

  // Once its time has passed, the server is asked again.
  const Timestamp until = app.articles.fetch_not_before.at(server_.url("/busy"));
  while (!(Timestamp::now() > until)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The hold is compared with the real time, which is why the loop above truly waits. The total
  // becomes 6: three answers, then two, then this one.
  app.request_fetch(busy);
  wait_for_answers(6);
  EXPECT_EQ(*throttled_requests, 2);
}

}  // namespace
}  // namespace lumenor
