/*
 * Drives the feed commands of the application against a job queue that the test itself reads, so
 * no fetch runs. The fixture builds one channel, hands its sender to the application and keeps the
 * receiver. A test calls a command, then compares the application's state and status text with the
 * jobs the command posted. Reading the jobs empties the queue, so a second read sees just what was
 * posted since.
 */
#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::article;

// The application with a real worker queue whose requests the test reads.
class FeedCommands : public ::testing::Test, protected testing::AppFixture {
 protected:
  // The channel has to exist before the base class is built, because the base takes one half and
  // this class the other; delegating gives both initialisers the same pair.
  FeedCommands() : FeedCommands(make_channel<JobRequest>()) {}

  // Drains the queue without waiting. std::get throws if a job of another kind was posted, so a
  // stray job fails the test.
  std::vector<job::FetchFeed> posted() {
    std::vector<job::FetchFeed> fetches;
    while (auto request = requests_.try_receive()) fetches.push_back(std::get<job::FetchFeed>(*request));
    return fetches;
  }

  // Builds a cache record fetched age_seconds ago. A negative age puts the fetch in the future,
  // and a max_age of nullopt means the record has no lifetime.
  CachedEntry record(std::int64_t age_seconds, std::optional<std::uint64_t> max_age) {
    CachedEntry cached;
    cached.fetched_at = Timestamp::from_unix(Timestamp::now().seconds - age_seconds, Timestamp::now().nanoseconds);
    cached.view = FeedView{"Cached", std::nullopt, {article("cached")}};
    cached.etag = "\"e\"";
    cached.max_age_secs = max_age;
    return cached;
  }

 private:
  explicit FeedCommands(std::pair<JobSender, Receiver<JobRequest>> channel)
      : AppFixture({std::move(channel.first), ResponseReceiver{}}), requests_(std::move(channel.second)) {}

  Receiver<JobRequest> requests_;
};

TEST_F(FeedCommands, AddingAFeedSelectsSavesAndFetchesIt) {
  // A name of blanks counts as missing, and the rejected form keeps what was typed.
  app.sidebar.new_feed_name = "  ";
  app.sidebar.new_feed_url = "https://x.example/feed";
  app.add_feed();
  EXPECT_EQ(app.status, "Name and URL are required.");
  EXPECT_EQ(app.sidebar.new_feed_name, "  ");
  EXPECT_TRUE(app.state.feeds.empty());

  // The URL is still in the form from the rejected attempt. The name is stored trimmed, as
  // "Nature".
  app.sidebar.new_feed_name = " Nature ";
  app.add_feed();
  ASSERT_EQ(app.state.feeds.size(), 1u);
  EXPECT_EQ(app.state.feeds[0], (FeedConfig{"Nature", "https://x.example/feed", {}, {}}));
  EXPECT_EQ(app.state.selected_feed, FeedIndex{0});
  EXPECT_EQ(app.status, "Fetching Nature\u2026");
  EXPECT_TRUE(app.sidebar.new_feed_name.empty() && app.sidebar.new_feed_url.empty());
  EXPECT_EQ(saved_state().feeds.size(), 1u);
  auto fetches = posted();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].urls, std::vector<std::string>{"https://x.example/feed"});
  EXPECT_EQ(fetches[0].feed_index, 0u);
}

TEST_F(FeedCommands, RemovingAFeedShiftsEverythingKeyedByFeedIndex) {
  for (const char* name : {"one", "two", "three"}) add_feed(name, {article(std::string(name) + "-article")});
  app.articles.last_fetched[2] = Timestamp::from_unix(33);
  app.articles.offline_feeds = {0, 2};
  app.articles.feed_generation = {{1, 11}, {2, 22}};
  // kStarredListKey shares this map but is no feed index, so its page 9 must not move when indices
  // shift.
  app.articles.page_by_feed = {{1, 1}, {2, 2}, {kStarredListKey, 9}};
  app.sidebar.expanded_feeds = {1, 2};
  app.articles.topic_counts[{1, "T"}] = {1, 1};
  app.articles.topic_counts[{2, "T"}] = {2, 2};
  app.sidebar.editing_feed = 2;
  app.state.selected_feed = 1;
  // Fills the entry list cache for index 1 while that is still "two"; a cache left in place would
  // show the removed feed's article below.
  app.filtered_sorted_entries(1);

  app.remove_selected_feed();
  EXPECT_EQ(app.status, "Removed feed \"two\".");
  // Removing index 1 selects the feed before it, and what was keyed by 2 is now keyed by 1.
  EXPECT_EQ(app.state.selected_feed, FeedIndex{0});
  ASSERT_EQ(app.state.feeds.size(), 2u);
  EXPECT_EQ(app.state.feeds[1].name, "three");
  EXPECT_EQ(app.articles.feed_views.at(1).entries[0]->id, "three-article");
  EXPECT_EQ(app.articles.last_fetched, (std::map<FeedIndex, Timestamp>{{1, Timestamp::from_unix(33)}}));
  EXPECT_EQ(app.articles.offline_feeds, (std::set<FeedIndex>{0, 1}));
  EXPECT_EQ(app.articles.feed_generation, (std::map<FeedIndex, std::uint64_t>{{1, 22}}));
  EXPECT_EQ(app.articles.page_by_feed, (std::map<std::uint64_t, std::uint64_t>{{1, 2}, {kStarredListKey, 9}}));
  EXPECT_EQ(app.sidebar.expanded_feeds, std::set<FeedIndex>{1});
  EXPECT_EQ(app.articles.topic_counts.size(), 1u);
  EXPECT_EQ(app.articles.topic_counts.count({1, "T"}), 1u);
  EXPECT_EQ(app.sidebar.editing_feed, FeedIndex{1});
  EXPECT_EQ(ids(app.filtered_sorted_entries(1)), std::vector<std::string>{"three-article"});
  EXPECT_EQ(saved_state().feeds.size(), 2u);

  // There is no feed before index 0, so the selection stays at 0 and now means "three".
  app.state.selected_feed = 0;
  app.remove_selected_feed();
  EXPECT_EQ(app.state.selected_feed, FeedIndex{0}) << "the new first feed";
  EXPECT_EQ(ids(app.filtered_sorted_entries(0)), std::vector<std::string>{"three-article"});
  app.remove_selected_feed();
  EXPECT_FALSE(app.state.selected_feed);
}

TEST_F(FeedCommands, FreshFeedsAreNotFetched) {
  FeedIndex feed = add_feed("f", {}, {"https://feeds.example/extra"});
  const std::string primary = app.state.feeds[feed].url;
  const std::string extra = "https://feeds.example/extra";
  // A feed with two URLs is skipped only if both records are fresh, meaning age is less than
  // lifetime: 100 of 3600 is fresh, 100 of 100 is not.
  struct Case {
    std::string name;
    std::optional<CachedEntry> primary, extra;
    bool fetched;
  } cases[] = {
      {"both within their lifetime", record(100, 3600), record(0, 3600), false},
      {"age equal to the lifetime is stale", record(100, 3600), record(100, 100), true},
      {"one without a lifetime", record(100, 3600), record(100, std::nullopt), true},
      {"one without a record", record(100, 3600), std::nullopt, true},
      {"fetched in the future counts as fresh", record(-500, 60), record(-1, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.articles.feed_cache.clear();
    app.articles.fetching.clear();  // the fetch of the case before is done
    if (c.primary) app.articles.feed_cache[primary] = *c.primary;
    if (c.extra) app.articles.feed_cache[extra] = *c.extra;
    app.request_fetch(feed);
    auto fetches = posted();
    if (!c.fetched) {
      EXPECT_TRUE(fetches.empty());
      EXPECT_EQ(app.status, "f is up to date (cached).");
      continue;
    }
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].urls, (std::vector<std::string>{primary, extra}));
    // Records go along with the job even when stale; a URL without one is left out of the map.
    EXPECT_EQ(fetches[0].cache.size(), c.extra ? 2u : 1u);
    EXPECT_EQ(fetches[0].cache.at(primary).etag, "\"e\"");
    EXPECT_EQ(fetches[0].cache.at(primary).view->entries[0]->id, "cached");
    EXPECT_EQ(app.status, "Fetching f\u2026");
  }
  app.request_fetch(9);
  EXPECT_TRUE(posted().empty()) << "no such feed";
}

TEST_F(FeedCommands, RebuildEmptiesTheCacheAndRefetchesEveryFeed) {
  // With no feeds there is nothing to refetch, so the status has no count.
  app.clear_feed_cache_and_rebuild();
  EXPECT_EQ(app.status, "Feed cache cleared.");

  add_feed("a", {article("x")});
  add_feed("b");
  app.articles.feed_cache["https://feeds.example/a"] = record(0, 3600);
  app.save_feed_cache();
  app.articles.offline_feeds = {0};
  app.articles.page_by_feed = {{0, 3}};
  app.filtered_sorted_entries(0);
  app.clear_feed_cache_and_rebuild();
  app.wait_for_saves();
  EXPECT_FALSE(std::filesystem::exists(dir / "feeds_cache.json"));
  EXPECT_TRUE(app.articles.feed_cache.empty() && app.articles.feed_views.empty() && app.articles.offline_feeds.empty());
  EXPECT_EQ(app.articles.entry_list_cache.sort_mode, EntryListCache::kNoSortMode);
  // The page survives the rebuild, unlike the views and the offline marks.
  EXPECT_EQ(app.articles.page_by_feed.at(0), 3u);
  EXPECT_EQ(posted().size(), 2u);
  EXPECT_EQ(app.status, "Feed cache cleared \u2014 refetching 2 feed(s)\u2026");
}

}  // namespace
}  // namespace lumenor
