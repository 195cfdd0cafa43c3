// Device sync on the application side: what is posted, how a pulled document
// merges, and the automatic pull-then-push cycle.

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::article;

// Gives the application a device id and a clock that moves only when a test moves it, so the timed
// cycle can be checked without waiting.
class Sync : public ::testing::Test, protected testing::PostingAppFixture {
 protected:
  Sync() {
    app.state.device_id = "device-a";
    // The lambda reads the member at each call, so advancing it later in a test takes effect at
    // once.
    app.monotonic_clock = [this] { return clock; };
  }

  // Hands the document over as if a worker had answered, so parsing and merging have finished when
  // this returns.
  void pulled(std::string document) { app.apply_response(answer::SyncPulled{std::move(document)}); }
  // Writes the document as another device would have stored it. The time and "device-b" at the end
  // are the values that the merge test expects to see reported after a pull.
  static std::string document_with(const AppState& state, FeedCache cache = {}) {
    return to_json(SyncPayload{state, std::move(cache), std::nullopt, "2026-12-16T10:00:00Z", "device-b"},
                   Layout::Compact);
  }

  MonotonicTime clock{};
};

// Posts a push and then a pull and reads both from the queue in that order. The peer input is
// filled in to show that the Notion name takes precedence over it.
TEST_F(Sync, APushCarriesTheWholeStateUnderTheDeviceIdAndNoServerFields) {
  app.state.notion_assignee = "Ada";
  app.state.read_ids = {"r1"};
  app.sync.peer_id_input = "ignored";
  app.do_sync_push();
  EXPECT_EQ(app.sync.sync_status, "Pushing\u2026");
  app.do_sync_pull();
  auto requests = posted();
  ASSERT_EQ(requests.size(), 2u);
  const auto& push = std::get<job::SyncPush>(requests[0]);
  EXPECT_EQ(push.server, app.companion_url);
  EXPECT_EQ(push.device_id, "device-a");
  auto payload = from_json<SyncPayload>(push.body);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload.value().state, app.state);
  EXPECT_TRUE(payload.value().feed_cache.empty());
  EXPECT_EQ(payload.value().user, "Ada");
  // Searches the raw text, so that a field written with an empty or null value would be found as
  // well.
  EXPECT_EQ(push.body.find("last_updated"), std::string::npos);
  EXPECT_EQ(push.body.find("updated_by"), std::string::npos);
  EXPECT_EQ(std::get<job::SyncPull>(requests[1]).peer_id, "Ada") << "a Notion name is the pull identity";
}

TEST_F(Sync, AnEmptyPullIdentityPostsNothing) {
  // In the first case the peer input is nothing but blanks. In the second the name is present but
  // empty, and it still takes precedence: there is no fallback to "device-b", so no request goes
  // out.
  const std::pair<std::optional<std::string>, std::string> cases[] = {{std::nullopt, "  "}, {"", "device-b"}};
  for (const auto& [name, peer] : cases) {
    app.state.notion_assignee = name;
    app.sync.peer_id_input = peer;
    app.do_sync_pull();
    EXPECT_EQ(app.sync.sync_status, "Enter a peer device ID to pull from.");
  }
  EXPECT_TRUE(posted().empty());
}

// Read and starred ids are united, notes are merged by entry, and feeds are matched by address.
// Personal settings such as the theme, the selected feed and the device id stay local, which is
// why the peer is given a different value for each of them.
TEST_F(Sync, APulledDocumentIsMergedWithLocalValuesWinning) {
  app.state.read_ids = {"local-read"};
  app.state.starred_ids = {"local-star"};
  app.state.notes = {{"a", "mine"}, {"shown", ""}};
  app.state.feeds = {FeedConfig{"My name", "https://x.example/feed", {}, {}}};
  app.state.selected_feed = 0;
  app.state.dark_mode = false;
  app.state.recent_peer_ids = {"older", "device-b"};
  // Padded on purpose: after trimming it equals an id already in the recent list, which has to
  // move to the front and not appear twice.
  app.sync.peer_id_input = " device-b ";

  AppState peer;
  peer.device_id = "device-b";
  peer.read_ids = {"peer-read"};
  peer.starred_ids = {"peer-star"};
  peer.notes = {{"a", "theirs"}, {"shown", "their note"}, {"b", "new"}};
  peer.feeds = {FeedConfig{"Their name", "https://x.example/feed", {"https://extra"}, {}},
                FeedConfig{"Second", "https://y.example/feed", {}, {}}};
  peer.selected_feed = 1;
  peer.dark_mode = true;
  peer.color_theme = ColorTheme::Rose;
  peer.notion_assignee = "Someone";
  peer.recent_peer_ids = {"zzz"};
  pulled(document_with(peer));

  EXPECT_EQ(app.sync.sync_status, "Pull OK \u2713");
  EXPECT_EQ(app.sync.sync_last_updated, "2026-12-16T10:00:00Z");
  EXPECT_EQ(app.sync.sync_updated_by, "device-b");
  const AppState& state = app.state;
  EXPECT_EQ(state.read_ids, (IdSet{"local-read", "peer-read"}));
  EXPECT_EQ(state.starred_ids, (IdSet{"local-star", "peer-star"}));
  EXPECT_EQ(state.notes.at("a"), "mine");
  EXPECT_EQ(state.notes.at("shown"), "their note") << "an empty note drawn by a card is no note";
  EXPECT_EQ(state.notes.at("b"), "new");
  ASSERT_EQ(state.feeds.size(), 2u);
  EXPECT_EQ(state.feeds[0].name, "My name");
  // A feed known on both sides keeps its local form as a whole, so the peer's extra address is not
  // taken over along with it.
  EXPECT_TRUE(state.feeds[0].extra_urls.empty());
  EXPECT_EQ(state.feeds[1].name, "Second");
  EXPECT_EQ(state.device_id, "device-a");
  EXPECT_EQ(state.selected_feed, 0u);
  EXPECT_FALSE(state.dark_mode);
  EXPECT_EQ(state.color_theme, ColorTheme::Default);
  EXPECT_FALSE(state.notion_assignee);
  // The peer's own recent list, "zzz", is left out.
  EXPECT_EQ(state.recent_peer_ids, (std::vector<std::string>{"device-b", "older"}));
  EXPECT_EQ(saved_state(), app.state);
}

// Feed A's records have equal times and feed B's differ by one second, which places the test right
// at the border: a pulled record must be strictly newer to replace the local one.
TEST_F(Sync, PulledCacheRecordsReplaceOnlyOlderOnesAndRefreshTheViews) {
  app.state.feeds = {FeedConfig{"A", "https://a", {}, {}}, FeedConfig{"B", "https://b", {}, {}}};
  auto record = [](std::int64_t fetched, std::string id) {
    return CachedEntry{Timestamp::from_unix(fetched), FeedView{"T", {}, {article(std::move(id))}}, {}, {}, {}};
  };
  app.articles.feed_cache = {{"https://a", record(100, "local-a")}, {"https://b", record(100, "local-b")}};
  const auto generation_before = app.articles.read_generation;
  pulled(document_with(AppState{}, {{"https://a", record(100, "same-time")}, {"https://b", record(101, "newer")}}));

  EXPECT_EQ(app.articles.feed_cache.at("https://a").view.entries[0]->id, "local-a") << "equal times keep the local record";
  EXPECT_EQ(app.articles.feed_cache.at("https://b").view.entries[0]->id, "newer");
  // Views are indexed by position in the feed list, so 1 is feed B. Replacing the cached record is
  // not enough; the view built from it and its fetch time have to follow.
  EXPECT_EQ(app.articles.feed_views.at(1).entries[0]->id, "newer");
  EXPECT_EQ(app.articles.last_fetched.at(1), Timestamp::from_unix(101));
  EXPECT_GT(app.articles.read_generation, generation_before);
  // The cache file may still be waiting to be written, so reading it before this wait could find
  // old content.
  app.wait_for_saves();
  EXPECT_NE(testing::read_text(dir / "feeds_cache.json").find("newer"), std::string::npos);
}

// The record for the second address is already cached locally and the one for the main address
// arrives with the pull. The view must combine both instead of showing just the record that
// changed.
TEST_F(Sync, APullRebuildsAFeedOfSeveralUrlsFromAllOfThem) {
  app.state.feeds = {FeedConfig{"A", "https://a", {"https://a2"}, {}}};
  auto record = [](std::int64_t fetched, std::string title, std::string id) {
    return CachedEntry{Timestamp::from_unix(fetched), FeedView{std::move(title), {}, {article(std::move(id), fetched)}},
                       {}, {}, {}};
  };
  app.articles.feed_cache = {{"https://a2", record(200, "Second", "extra")}};
  pulled(document_with(AppState{}, {{"https://a", record(100, "First", "primary")}}));

  const auto in_view = [&] {
    std::vector<std::string> shown;
    for (const EntryView& entry : app.articles.feed_views.at(0).entries) shown.push_back(entry.id);
    return shown;
  };
  // The entries carry times 200 and 100, so "extra" comes first. The title is that of the main
  // address, while the fetch time is the later of the two, 200.
  EXPECT_EQ(in_view(), (std::vector<std::string>{"extra", "primary"})) << "newest first, as at start-up";
  EXPECT_EQ(app.articles.feed_views.at(0).title, "First");
  EXPECT_EQ(app.articles.last_fetched.at(0), Timestamp::from_unix(200));

  // This answer brings an empty view for both addresses; taking it over would wipe the two entries
  // shown.
  answer::FeedFetched not_modified{FeedView{}, {}, 0, true, {"https://a", "https://a2"}, {}, {}, {}, false};
  not_modified.new_headers = {{"https://a", {}}, {"https://a2", {}}};
  app.apply_response(std::move(not_modified));
  EXPECT_EQ(in_view(), (std::vector<std::string>{"extra", "primary"})) << "a 304 answer keeps the whole view";
}

TEST_F(Sync, AnUnreadablePullChangesNothing) {
  app.state.read_ids = {"kept"};
  // Nesting this deep would exhaust the stack of a recursive parser that sets no limit. It must
  // end as an ordinary parse error.
  std::string deep(100000, '[');
  const std::pair<std::string, const char*> cases[] = {
      {R"({"state":{}})", "missing field `feed_cache`"},
      {R"({"state":{},"feed_cache":{)", ""},
      {deep, ""},
      {std::string("{\"state\":{\"device_id\":\"\xff\"},\"feed_cache\":{}}"), ""},
      {"", ""},
  };
  for (const auto& [document, expected] : cases) {
    SCOPED_TRACE(document.substr(0, 40));
    pulled(document);
    EXPECT_EQ(app.sync.sync_status.rfind("Pull failed (parse error): ", 0), 0u) << app.sync.sync_status;
    // An empty expected text is found in any string, so only the first case checks the reason
    // given.
    EXPECT_NE(app.sync.sync_status.find(expected), std::string::npos);
    EXPECT_EQ(app.state.read_ids, IdSet{"kept"});
  }
  // A failed request is reported without the parse error wording, since no document arrived to be
  // read.
  app.apply_response(answer::SyncPulled{Failure::of("server returned 404")});
  EXPECT_EQ(app.sync.sync_status, "Pull failed: server returned 404");
  app.apply_response(answer::SyncPushed{Failure::of("sync push request failed")});
  EXPECT_EQ(app.sync.sync_status, "Push failed: sync push request failed");
  app.apply_response(answer::SyncPushed{Unit{}});
  EXPECT_EQ(app.sync.sync_status, "Push OK \u2713");
}

// The interval is 1,800,000 milliseconds. One millisecond short of it nothing happens, and the
// next millisecond makes the pull due again.
TEST_F(Sync, TheAutomaticPullRunsAtOnceThenEveryHalfHourAndIsFollowedByAPush) {
  app.sync.peer_id_input = "device-b";
  EXPECT_TRUE(app.auto_sync_if_due(clock));
  EXPECT_EQ(app.sync.sync_status, "Auto-sync\u2026");
  EXPECT_EQ(posted().size(), 1u);
  clock += std::chrono::milliseconds(1799'999);
  EXPECT_FALSE(app.auto_sync_if_due(clock));
  clock += std::chrono::milliseconds(1);
  EXPECT_TRUE(app.auto_sync_if_due(clock));

  // An hour is well past the interval, so the refusal can only come from the missing device id.
  app.state.device_id.clear();
  clock += std::chrono::hours(1);
  EXPECT_FALSE(app.auto_sync_if_due(clock)) << "no device id, no automatic pull";
}

// The flag marking an automatic cycle is set when the cycle starts and cleared only once a push
// follows. A failed pull leaves it set, so even a manual pull that succeeds later triggers the
// push.
TEST_F(Sync, OnlyASuccessfulPullOfAnAutomaticCycleIsFollowedByAPush) {
  app.sync.peer_id_input = "device-b";
  app.auto_sync_if_due(clock);
  // Discards the pull request itself, so that the next check sees only what the answer causes.
  posted();
  app.apply_response(answer::SyncPulled{Failure::of("timeout")});
  EXPECT_TRUE(posted().empty()) << "a failed pull pushes nothing";
  EXPECT_TRUE(app.sync.auto_pull_running);

  app.do_sync_pull();
  posted();
  pulled(document_with(AppState{}));
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u) << "the flag left by the failed cycle makes the next good pull push";
  EXPECT_TRUE(std::holds_alternative<job::SyncPush>(requests[0]));
  EXPECT_FALSE(app.sync.auto_pull_running);
  EXPECT_EQ(app.sync.sync_status, "Pushing\u2026");

  pulled(document_with(AppState{}));
  EXPECT_TRUE(posted().empty()) << "a manual pull alone pushes nothing";
}

TEST_F(Sync, ACycleWhosePullFindsNothingStoredPushesAndEndsInSyncOk) {
  app.state.notion_assignee = "Ada";
  app.auto_sync_if_due(clock);
  posted();
  // The second value marks the failure as nothing being stored yet. Within a cycle that is no
  // obstacle: the push goes ahead and creates the first document.
  app.apply_response(answer::SyncPulled{Failure::of("server returned 404: nothing stored under Ada"), true});
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<job::SyncPush>(requests[0]).device_id, "device-a");
  EXPECT_EQ(app.sync.sync_status, "Pushing\u2026");
  EXPECT_FALSE(app.sync.auto_pull_running);
  app.apply_response(answer::SyncPushed{Unit{}});
  // The wording differs from that of a plain push because this one completes a cycle. The checks
  // below make sure that this does not carry over to a later manual push.
  EXPECT_EQ(app.sync.sync_status, "Sync OK \u2713");

  // Outside a cycle the same answer is the failure it is, and the next push is a plain one.
  app.apply_response(answer::SyncPulled{Failure::of("server returned 404"), true});
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(app.sync.sync_status, "Pull failed: server returned 404");
  app.do_sync_push();
  app.apply_response(answer::SyncPushed{Unit{}});
  EXPECT_EQ(app.sync.sync_status, "Push OK \u2713");
}

}  // namespace
}  // namespace lumenor
