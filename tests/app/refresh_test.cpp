// Refreshing every feed: which feeds are asked, the automatic schedule, and
// the per-feed unread counts.

#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include "platform/files.h"
#include "support/app_fixture.h"

namespace lumenor {
namespace {

using namespace std::chrono_literals;

// Requests to the worker are collected instead of carried out: a test takes them with posted(),
// which also empties the queue, and plays the worker by handing made-up answers to apply_response.
class Refresh : public ::testing::Test, protected testing::PostingAppFixture {
 protected:
  // The record is dated now and good for an hour, so its URL counts as up to date for the whole
  // test.
  void cache_fresh(const std::string& url) {
    CachedEntry record;
    record.fetched_at = Timestamp::now();
    record.max_age_secs = 3600;
    app.articles.feed_cache[url] = record;
  }
  // A negative offset makes a hold that has already run out, which must no longer keep its URL
  // from being asked.
  void hold(const std::string& url, std::int64_t seconds_from_now) {
    Timestamp until = Timestamp::now();
    until.seconds += seconds_from_now;
    app.articles.fetch_not_before[url] = until;
  }
  // Taking the refreshes empties the queue, so requests of other kinds posted before the call are
  // dropped along the way.
  std::vector<job::RefreshAll> posted_refreshes() {
    std::vector<job::RefreshAll> refreshes;
    for (auto& request : posted()) {
      if (auto* refresh = std::get_if<job::RefreshAll>(&request)) refreshes.push_back(std::move(*refresh));
    }
    return refreshes;
  }
  // Reads the posted refreshes and answers each of their feeds with `error`.
  std::size_t answer_refreshes(const std::string& error = "request failed") {
    // Each feed asked gets its answer, which ends the refresh; without that its feeds would still
    // count as being fetched when the next one falls due. The returned number is that of
    // refreshes, not of feeds.
    auto refreshes = posted_refreshes();
    for (const auto& refresh : refreshes) {
      for (const auto& fetch : refresh.feeds) {
        answer::FeedFetched failed{Failure::of(error), {}, fetch.feed_index, false, fetch.urls, {}, {}, {}, false};
        app.apply_response(std::move(failed));
      }
    }
    return refreshes.size();
  }
};

TEST_F(Refresh, AsksOnlyForFeedsThatAreStaleAndNotHeldBack) {
  const FeedIndex fresh = add_feed("Fresh");
  cache_fresh(app.state.feeds[fresh].url);
  const FeedIndex held = add_feed("Held");
  hold(app.state.feeds[held].url, 120);
  // One of this feed's two URLs is held, so the feed is still asked, with that URL listed in
  // held_back for the worker to skip.
  const FeedIndex partly = add_feed("Partly", {}, {"https://extra.example/held"});
  hold("https://extra.example/held", 60);
  hold(app.state.feeds[partly].url, -5);  // its time has passed
  const FeedIndex stale = add_feed("Stale");

  app.refresh_all();

  auto refreshes = posted_refreshes();
  ASSERT_EQ(refreshes.size(), 1u);
  ASSERT_EQ(refreshes[0].feeds.size(), 2u);
  EXPECT_EQ(refreshes[0].feeds[0].feed_index, partly);
  EXPECT_EQ(refreshes[0].feeds[0].held_back, std::set<std::string>{"https://extra.example/held"});
  EXPECT_EQ(refreshes[0].feeds[1].feed_index, stale);
  EXPECT_TRUE(refreshes[0].feeds[1].held_back.empty());
  // The numbers count feeds: Partly and Stale are asked, Fresh is up to date, and Held has no URL
  // left to ask. Partly does not count as held back.
  EXPECT_EQ(app.status, "Refreshing: 0 of 2\u2026 (1 up to date, 1 held back by their servers)");

  // A single refresh of the held feed asks nothing either.
  app.request_fetch(held);
  EXPECT_TRUE(posted().empty());
  // The message goes on with a time that varies, so only its beginning is compared: rfind from
  // position 0 can match nowhere else.
  EXPECT_EQ(app.status.rfind("Held is not fetched before ", 0), 0u) << app.status;
  EXPECT_NE(app.feed_status_tooltip(held).find("\nNext try: "), std::string::npos);
}

TEST_F(Refresh, ARetryAfterInAnAnswerHoldsItsUrlBack) {
  const FeedIndex feed = add_feed("Busy");
  const std::string url = app.state.feeds[feed].url;
  Timestamp until = Timestamp::now();
  until.seconds += 300;
  // The URL paired with a time is the hold the server asked for; applying the answer stores it in
  // fetch_not_before, although the fetch itself failed.
  answer::FeedFetched fetched{Failure::of("non-200 response"), {}, feed, false, {url}, {}, {{url, until}}, {}, false};
  app.apply_response(std::move(fetched));

  EXPECT_EQ(app.articles.fetch_not_before.at(url), until);
  app.refresh_all();
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(app.status, "Nothing to refresh (0 up to date, 1 held back by their servers).");
  EXPECT_EQ(app.feed_status_tooltip(feed),
            "Last fetched: never\nLast answer: non-200 response, next try " + minute_text(until));
}

TEST_F(Refresh, TheAutomaticRefreshRunsOncePerIntervalOnItsClock) {
  add_feed("Stale");
  // The clock stands still at its zero point, and that is where switching the refresh on starts
  // the interval. Later moments are passed to auto_refresh_if_due directly, so nothing has to be
  // waited for.
  MonotonicTime clock{};
  app.monotonic_clock = [&] { return clock; };
  EXPECT_FALSE(app.auto_refresh_if_due(clock).has_value()) << "off by default";

  app.set_auto_refresh(15);
  EXPECT_EQ(saved_state().auto_refresh_minutes, 15u);
  // 15 minutes are 900 seconds, so at 899 one second is left and nothing may be posted yet.
  auto wait = app.auto_refresh_if_due(clock + 899s);
  ASSERT_TRUE(wait.has_value());
  EXPECT_NEAR(wait->count(), 1.0, 1e-6);
  EXPECT_TRUE(posted_refreshes().empty());

  wait = app.auto_refresh_if_due(clock + 900s);
  EXPECT_EQ(answer_refreshes(), 1u);
  // Having just run, it returns a whole interval, and the next run is due at 900 + 900 = 1800
  // seconds.
  EXPECT_NEAR(wait->count(), 900.0, 1e-6);
  app.auto_refresh_if_due(clock + 1799s);
  EXPECT_TRUE(posted_refreshes().empty());
  app.auto_refresh_if_due(clock + 1800s);
  EXPECT_EQ(answer_refreshes(), 1u);

  app.set_auto_refresh(0);
  EXPECT_FALSE(app.auto_refresh_if_due(clock + 10000s).has_value());
  EXPECT_TRUE(posted_refreshes().empty());
}

TEST_F(Refresh, UnreadCountsFollowReadMarksFetchesAndRemoval) {
  using testing::article;
  const FeedIndex first = add_feed("First", {article("a1"), article("a2"), article("a3")});
  const FeedIndex second = add_feed("Second", {article("b1"), article("b2")});
  EXPECT_EQ(app.unread_count(first), 3u);
  EXPECT_EQ(app.unread_count(second), 2u);

  app.toggle_read("a1");
  EXPECT_EQ(app.unread_count(first), 2u);

  // b1 and b2 are known already, so b3 is the one new article and the unread count goes from 2 to
  // 3.
  answer::FeedFetched fetched{FeedView{"Second", std::nullopt, {article("b1"), article("b2"), article("b3")}},
                              {}, second, false, feed_urls(app.state.feeds[second]), {}, {}, {}, false};
  app.apply_response(std::move(fetched));
  EXPECT_EQ(app.unread_count(second), 3u);
  EXPECT_EQ(app.articles.last_answer.at(second), "1 new article(s)");

  // Removing feed 0 moves the second feed from index 1 to 0. What is kept by feed index has to
  // move too, and index 1 must then count nothing.
  app.state.selected_feed = first;
  app.remove_selected_feed();
  EXPECT_EQ(app.unread_count(0), 3u) << "the second feed's count moved with it";
  EXPECT_EQ(app.articles.last_answer.at(0), "1 new article(s)");
  EXPECT_EQ(app.unread_count(1), 0u);
}

TEST_F(Refresh, TheFeedCacheIsWrittenOnceTheLastAnswerOfARefreshIsIn) {
  std::atomic<int> written = 0;  // writes of the feed cache
  // This writer creates no file: it counts the calls for the feed cache and reports success. The
  // count is atomic because writes may run on another thread.
  app.file_writer = std::make_unique<platform::FileWriter>(
      [&](const std::filesystem::path& path, const platform::FileWriter::Produce&) {
        if (path.filename() == "feeds_cache.json") ++written;
        return true;
      });
  const FeedIndex first = add_feed("First");
  const FeedIndex second = add_feed("Second");
  // `more_to_come` tells the application that other answers of the same refresh are still out.
  // Waiting for the saves settles the count before it is compared.
  auto answer = [&](FeedIndex feed, bool more_to_come) {
    const std::string& url = app.state.feeds[feed].url;
    answer::FeedFetched fetched{FeedView{"Feed", std::nullopt, {testing::article(url)}},
                                {{url, NewHttpHeaders{"\"v1\"", std::nullopt, std::nullopt}}},
                                feed, false, {url}, {}, {}, {}, more_to_come};
    app.apply_response(std::move(fetched));
    app.wait_for_saves();
  };

  answer(first, true);
  EXPECT_EQ(written, 0) << "written while more answers were coming";
  answer(second, false);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(app.articles.feed_cache.size(), 2u);

  // A failed last answer still writes what the others brought.
  answer(first, true);
  answer::FeedFetched failed{Failure::of("non-200 response"), {}, second, false, {app.state.feeds[second].url},
                             {}, {}, {}, false};
  app.apply_response(std::move(failed));
  app.wait_for_saves();
  EXPECT_EQ(written, 2);

  // Leaving while a refresh runs writes what has arrived.
  answer(second, true);
  EXPECT_EQ(written, 2);
  // The second feed's answer was applied with more to come, so it is still unwritten, and leaving
  // must write it.
  app.on_exit();
  EXPECT_EQ(written, 3);
}

TEST_F(Refresh, TheCharactersAnAnswerBringsReachTheFonts) {
  const FeedIndex feed = add_feed("Feed");
  // The worker collects them; a hand-made answer without them is scanned here.
  for (auto [collected, text, code_point] : {std::tuple{true, "\u0416", 0x0416}, std::tuple{false, "\u042F", 0x042F}}) {
    // Each round uses a character of its own, since one already in the set would not raise the
    // generation.
    EntryView entry = testing::article("a1");
    entry.title = text;
    FeedView view{"Feed", std::nullopt, {entry}};
    std::optional<CodePointSet> code_points;
    // Left empty, the optional makes the application scan the view itself. It is filled here,
    // before the view is moved into the answer.
    if (collected) add_article_text(code_points.emplace(), view);
    const std::uint64_t generation = app.articles.code_point_generation;
    app.apply_response(answer::FeedFetched{std::move(view), {}, feed, false, feed_urls(app.state.feeds[feed]), {}, {},
                                           std::move(code_points), false});
    EXPECT_TRUE(app.articles.code_points.contains(static_cast<char32_t>(code_point))) << collected;
    EXPECT_EQ(app.articles.code_point_generation, generation + 1) << "one new character, one rebuild";
  }
}

TEST(FetchHoldsFile, KeepsTheHoldsStillRunningAndIgnoresWhatItCannotRead) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / kFetchHoldsFileName;
  const Timestamp now = Timestamp::from_unix(1'750'000'000);
  // Measured from `now`, the first hold has 600 seconds to run and the second ended 1000 seconds
  // ago.
  const FetchHolds written = {{"https://a.example/feed", Timestamp::from_unix(1'750'000'600)},
                              {"https://b.example/feed", Timestamp::from_unix(1'749'999'000)}};
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(write_fetch_holds(file, written));
  std::fclose(file);
  EXPECT_EQ(read_fetch_holds(path, now), (FetchHolds{*written.begin()})) << "a hold that has passed is dropped";

  struct Case {
    const char* name;
    std::string text;
    std::size_t holds;
  } cases[] = {
      {"not JSON", "{\"https://a.example/feed\": ", 0},
      {"not an object", "[\"2025-06-15T15:00:00Z\"]", 0},
      {"a value that is no time", "{\"https://a.example/feed\": 5, \"https://b.example/feed\": \"soon\"}", 0},
      {"one readable among others", "{\"x\": 5, \"https://a.example/feed\": \"2025-06-15T16:00:00Z\"}", 1},
      {"larger than a holds file can be", "{\"" + std::string(std::size_t{2} << 20, 'a') + "\": \"2025-06-15T16:00:00Z\"}", 0},
  };
  // `now` is 15:06:40 UTC on 15 June 2025, so a hold until 16:00 is still running. In the last
  // case the time is therefore valid, and the key of two MiB is what makes the file unreadable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::replace_file(path, c.text));
    EXPECT_EQ(read_fetch_holds(path, now).size(), c.holds);
  }
  // A file that does not exist means no holds; it is not an error.
  EXPECT_TRUE(read_fetch_holds(dir / "missing.json", now).empty());
}

}  // namespace
}  // namespace lumenor
