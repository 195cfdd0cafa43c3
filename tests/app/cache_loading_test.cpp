// The feed cache read on its own thread while the window opens: answers that
// change the cache wait for it, and fetches asked for meanwhile get its validators.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/lumenor_app.h"
#include "support/app_fixture.h"

namespace lumenor {
namespace {

constexpr const char* kUrlA = "https://a.example/feed";
constexpr const char* kUrlB = "https://b.example/feed";

using testing::article;

// Builds a cache record whose etag is the validator a later fetch must carry. Etags are passed
// with their own double quotes, as in HTTP.
CachedEntry record(std::string etag, std::vector<EntryView> entries) {
  CachedEntry cached;
  cached.fetched_at = Timestamp::from_unix(1'700'000'000);
  cached.view = FeedView{"Cached", std::nullopt, share_entries(std::move(entries))};
  cached.etag = std::move(etag);
  return cached;
}

// Feeds A and B with A selected; the cache file is a pipe, so the load
// finishes only when the test writes the cache into it.
class CacheLoadingTest : public ::testing::Test {
 protected:
  // The app gets the sending end of the job channel and the receiving end of the response channel;
  // the test keeps the other two and plays the worker, so no request leads to a real fetch.
  CacheLoadingTest() {
    auto [job_tx, job_rx] = make_channel<JobRequest>();
    auto [response_tx, response_rx] = make_channel<JobResponse>();
    requests_ = std::move(job_rx);
    responses_ = std::move(response_tx);
    AppState state;
    state.feeds = {FeedConfig{"A", kUrlA, {}, {}}, FeedConfig{"B", kUrlB, {}, {}}};
    state.selected_feed = 0;
    // The pipe has to exist before start_loading_cache runs: opening a pipe for reading waits for
    // a writer, which is what holds the load back.
    EXPECT_EQ(::mkfifo((dir_ / "feeds_cache.json").c_str(), 0600), 0);
    app = std::make_unique<LumenorApp>(LoadedState{state, dir_ / "state.json"},
                                       LoadedCache{dir_ / "feeds_cache.json", {}, {}, {}},
                                       std::pair{std::move(job_tx), std::move(response_rx)});
    app->start_loading_cache();
  }

  ~CacheLoadingTest() override {
    // A load still blocked on the pipe ends.
    if (!written_) finish_loading();
  }

  // Feeds the pipe and returns once the text is written; the app takes the cache in at a later
  // apply_responses.
  void finish_loading() {
    written_ = true;
    FeedCache cache{{kUrlA, record("\"v1\"", {article("a1", 20), article("a2", 10)})},
                    {kUrlB, record("\"b1\"", {article("b1", 5)})}};
    testing::write_text(dir_ / "feeds_cache.json", to_json(cache));
  }

  // The loaded cache arrives from another thread, so this polls: at most 500 rounds with 10 ms
  // between them, about five seconds, before the load counts as failed.
  void wait_until_loaded() {
    for (int i = 0; i < 500 && app->cache_loading(); ++i) {
      app->apply_responses();
      if (app->cache_loading()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(app->cache_loading());
  }

  // Queues the worker's answer to a fetch; nothing changes until apply_responses. Its etag is "v2"
  // for either feed, which tells a fresh record from the cached "v1" and "b1".
  void answer(FeedIndex feed, const char* url, std::vector<EntryView> entries) {
    responses_.send(answer::FeedFetched{FeedView{"Fresh", std::nullopt, share_entries(std::move(entries))},
                                        {{url, NewHttpHeaders{"\"v2\"", std::nullopt, std::nullopt}}},
                                        feed,
                                        false,
                                        {url},
                                        {},
                                        {},
                                        {},
                                        false});
  }

  // Empties the request channel and throws away jobs of other kinds, so a second call returns only
  // fetches posted since the first.
  std::vector<job::FetchFeed> posted_fetches() {
    std::vector<job::FetchFeed> fetches;
    while (auto request = requests_.try_receive()) {
      if (auto* fetch = std::get_if<job::FetchFeed>(&*request)) fetches.push_back(std::move(*fetch));
    }
    return fetches;
  }

  std::vector<std::string> view_ids(FeedIndex feed) const {
    std::vector<std::string> ids;
    for (const EntryRef& entry : app->articles.feed_views.at(feed).entries) ids.push_back(entry->id);
    return ids;
  }

  testing::TempDir dir_;
  Receiver<JobRequest> requests_;
  Sender<JobResponse> responses_;
  std::unique_ptr<LumenorApp> app;
  bool written_ = false;
};

TEST_F(CacheLoadingTest, TheWindowStartsWithNoArticlesAndSaysTheCacheIsLoading) {
  app->request_fetch(0);
  app->apply_responses();
  EXPECT_EQ(app->status, "Loading cached articles\u2026");
  EXPECT_TRUE(app->articles.feed_views.empty());
  EXPECT_TRUE(app->filtered_sorted_entries(0).empty());
  EXPECT_TRUE(posted_fetches().empty()) << "the fetch waits for the cache's validators";
}

TEST_F(CacheLoadingTest, TheCacheLoadedFirstGivesTheWaitingFetchItsValidatorsThenTheAnswerReplacesTheView) {
  app->request_fetch(0);
  // Makes the app work out a list while there are no articles; the size check after the load would
  // then catch a stale empty one.
  app->filtered_sorted_entries(0);
  finish_loading();
  wait_until_loaded();
  EXPECT_EQ(view_ids(0), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(view_ids(1), std::vector<std::string>{"b1"});
  EXPECT_EQ(app->filtered_sorted_entries(0).size(), 2u) << "the list made while loading is recomputed";

  auto fetches = posted_fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].feed_index, 0u);
  EXPECT_EQ(fetches[0].cache.at(kUrlA).etag, "\"v1\"");
  // Addresses are compared, not contents: equal pointers show that one article object is shared,
  // where a copy would still compare equal by value.
  EXPECT_EQ(fetches[0].cache.at(kUrlA).view->entries[0].get(), app->articles.feed_cache.at(kUrlA).view.entries[0].get())
      << "the request shares the cached articles";
  EXPECT_EQ(app->articles.feed_views.at(0).entries[0].get(), app->articles.feed_cache.at(kUrlA).view.entries[0].get())
      << "the view shares the cache record's articles";

  answer(0, kUrlA, {article("a3", 30)});
  app->apply_responses();
  EXPECT_EQ(view_ids(0), std::vector<std::string>{"a3"});
  EXPECT_EQ(view_ids(1), std::vector<std::string>{"b1"});
  EXPECT_EQ(app->articles.feed_cache.at(kUrlA).etag, "\"v2\"");
}

TEST_F(CacheLoadingTest, AFetchAnsweredWhileTheCacheLoadsIsAppliedOnTopOfIt) {
  // Feed B is answered before its cached record is there. Applied at once, b2 could be overwritten
  // by the loaded b1, so the answer has to wait and then win, while A keeps its "v1" record.
  answer(1, kUrlB, {article("b2", 50)});
  app->apply_responses();
  EXPECT_TRUE(app->articles.feed_views.empty()) << "nothing is applied to a cache that is not there yet";

  finish_loading();
  wait_until_loaded();
  EXPECT_EQ(view_ids(0), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(view_ids(1), std::vector<std::string>{"b2"});
  EXPECT_EQ(app->articles.feed_cache.at(kUrlA).etag, "\"v1\"");
  EXPECT_EQ(app->articles.feed_cache.at(kUrlB).etag, "\"v2\"");

  app->wait_for_saves();
  auto saved = from_json<FeedCache>(testing::read_text(dir_ / "feeds_cache.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(kUrlA), app->articles.feed_cache.at(kUrlA)) << "the written cache keeps what was loaded";
  EXPECT_EQ(saved->at(kUrlB).etag, "\"v2\"");
}

TEST_F(CacheLoadingTest, AFeedRemovedWhileTheCacheLoadsLeavesEachViewWithItsOwnUrls) {
  // Removing A moves B from index 1 to index 0 while the load still runs, so views must be matched
  // to feeds by URL: index 0 has to show b1, not A's articles.
  app->remove_selected_feed();
  finish_loading();
  wait_until_loaded();
  ASSERT_EQ(app->state.feeds.size(), 1u);
  EXPECT_EQ(view_ids(0), std::vector<std::string>{"b1"});
  EXPECT_FALSE(app->articles.feed_views.contains(1));
}

TEST_F(CacheLoadingTest, ACacheClearedWhileItLoadsStaysCleared) {
  finish_loading();  // read, but not yet applied
  app->clear_feed_cache_and_rebuild();
  wait_until_loaded();
  EXPECT_TRUE(app->articles.feed_cache.empty());
  EXPECT_TRUE(app->articles.feed_views.empty());
  EXPECT_EQ(posted_fetches().size(), 2u) << "both feeds are fetched again";
}

TEST_F(CacheLoadingTest, ARefreshAllAskedWhileTheCacheLoadsIsOneCountedRefreshWithTheCachesValidators) {
  app->request_fetch(0);
  app->refresh_all();
  EXPECT_EQ(app->status, "Loading cached articles\u2026");
  finish_loading();
  wait_until_loaded();
  EXPECT_EQ(app->status, "Refreshing: 0 of 2\u2026 (0 up to date, 0 held back by their servers)");
  std::vector<job::RefreshAll> refreshes;
  std::size_t single_fetches = 0;
  // The channel is drained by hand because posted_fetches would discard the RefreshAll job. Moving
  // out of that job leaves the variant's alternative unchanged, so the FetchFeed test below still
  // holds.
  while (auto request = requests_.try_receive()) {
    if (auto* refresh = std::get_if<job::RefreshAll>(&*request)) refreshes.push_back(std::move(*refresh));
    single_fetches += std::holds_alternative<job::FetchFeed>(*request);
  }
  EXPECT_EQ(single_fetches, 0u) << "no feed is fetched on its own";
  ASSERT_EQ(refreshes.size(), 1u);
  ASSERT_EQ(refreshes[0].feeds.size(), 2u);
  EXPECT_EQ(refreshes[0].feeds[0].cache.at(kUrlA).etag, "\"v1\"");
  EXPECT_EQ(refreshes[0].feeds[1].cache.at(kUrlB).etag, "\"b1\"");
}

TEST_F(CacheLoadingTest, AFailedSaveIsReportedOnceOnTheStatusLine) {
  finish_loading();
  wait_until_loaded();
  testing::write_text(dir_ / "state.json", "{}");
  // A writer whose saves all fail, put in after the load; the "{}" written above stands for the
  // previous file that must survive.
  app->file_writer = std::make_unique<platform::FileWriter>(
      [](const std::filesystem::path&, const platform::FileWriter::Produce&) { return false; });
  app->state.dark_mode = false;
  app->save_state();
  app->wait_for_saves();
  app->apply_responses();
  EXPECT_EQ(app->status, "Could not save state.json; the previous file is kept.");
  // A second apply_responses has to leave this text alone, which shows that the failure was
  // reported once and then forgotten.
  app->status = "Ready.";
  app->apply_responses();
  EXPECT_EQ(app->status, "Ready.");
  EXPECT_EQ(testing::read_text(dir_ / "state.json"), "{}");
}

}  // namespace
}  // namespace lumenor
