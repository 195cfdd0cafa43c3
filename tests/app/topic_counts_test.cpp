/*
 * Tests how recompute_topic_counts fills a table of matching and unread article counts, keyed by
 * feed index and topic label. The fixture supplies topics, loaded articles and read marks; a test
 * then recounts one feed and compares the whole table, so a leftover row fails as surely as a
 * wrong number.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/lumenor_app.h"

namespace lumenor {
namespace {

using Counts = std::map<std::pair<FeedIndex, std::string>, std::pair<std::size_t, std::size_t>>;

EntryView article(std::string id, std::string corpus) {
  EntryView entry;
  entry.id = std::move(id);
  entry.corpus = std::move(corpus);
  return entry;
}

// An application with two feeds; tests load articles and read marks into it.
class TopicCounts : public ::testing::Test {
 protected:
  TopicCounts() {
    app_.state.feeds = {
        FeedConfig{"Energy", "https://energy.example/feed", {}, {}},
        FeedConfig{"Biology", "https://biology.example/feed", {}, {{"Cells", {"cell"}}}},
    };
  }

  void topics(FeedIndex feed, std::vector<TopicRule> rules) { app_.state.feeds.at(feed).topics = std::move(rules); }
  // Indexing creates a missing view, so articles can be loaded under an index that has no feed;
  // topics() uses at() and throws for such an index.
  void load(FeedIndex feed, std::vector<EntryView> entries) { app_.articles.feed_views[feed].entries = share_entries(std::move(entries)); }
  void mark_read(std::string id) { app_.state.read_ids.insert(std::move(id)); }
  const Counts& counts() const { return app_.articles.topic_counts; }

  LumenorApp app_{LoadedState{AppState{}, "/tmp/lumenor-topic-counts/state.json"}, LoadedCache{}};
};

TEST_F(TopicCounts, CountMatchingAndUnreadArticlesOfEachTopic) {
  // Storage matches articles 1 and 2, since "lead" rules out 3; with 2 read, that gives {2, 1}.
  // Lead is trimmed and matched without regard to case, finding 3 and 4. An empty or blank pattern
  // matches nothing rather than everything.
  topics(0, {{"Storage", {"battery OR (solar AND NOT lead)"}},
             {"Lead", {"  Lead ", ""}},
             {"Nothing", {}},
             {"Blank", {"  "}}});
  load(0, {article("1", "a new battery"), article("2", "solar cells"), article("3", "solar lead halide"),
           article("4", "lead-free perovskite")});
  mark_read("2");
  mark_read("3");
  mark_read("not-in-the-feed");

  app_.recompute_topic_counts(0);

  EXPECT_EQ(counts(), (Counts{{{0, "Storage"}, {2, 1}},
                              {{0, "Lead"}, {2, 1}},
                              {{0, "Nothing"}, {0, 0}},
                              {{0, "Blank"}, {0, 0}}}));
}

TEST_F(TopicCounts, RecountReplacesOnlyThatFeedsEntries) {
  // Rows planted for both feeds: feed 0's stale topic must vanish, while feed 1's made-up numbers
  // must survive untouched.
  app_.articles.topic_counts = {{{0, "Removed topic"}, {7, 7}}, {{1, "Cells"}, {9, 9}}};
  topics(0, {{"Solar", {"solar"}}});
  load(0, {article("1", "solar")});

  app_.recompute_topic_counts(0);

  EXPECT_EQ(counts(), (Counts{{{0, "Solar"}, {1, 1}}, {{1, "Cells"}, {9, 9}}}));
}

TEST_F(TopicCounts, FeedWithoutLoadedArticlesLosesItsCounts) {
  struct Case {
    const char* name;
    FeedIndex feed;
    bool loaded;
  };
  const std::vector<Case> cases = {
      {"no view loaded", 1, false},
      {"view of a feed index beyond the feeds", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.articles.feed_views.clear();
    // The planted row of the recounted feed must go, and feed 0's row shows that nothing else was
    // cleared.
    app_.articles.topic_counts = {{{c.feed, "Old"}, {3, 1}}, {{0, "Other"}, {1, 1}}};
    if (c.loaded) load(c.feed, {article("1", "cell")});

    app_.recompute_topic_counts(c.feed);

    EXPECT_EQ(counts(), (Counts{{{0, "Other"}, {1, 1}}}));
  }
}

TEST_F(TopicCounts, LoadedViewWithoutArticlesCountsZeroForEveryTopic) {
  load(1, {});
  app_.recompute_topic_counts(1);
  EXPECT_EQ(counts(), (Counts{{{1, "Cells"}, {0, 0}}}));
}

TEST_F(TopicCounts, LaterTopicWithTheSameLabelKeepsItsCounts) {
  // Both rules share one key in the table. "cell" alone would give {3, 2}; "stem" matches only
  // article 2, which is read, so the later rule leaves {1, 0}.
  topics(1, {{"Cells", {"cell"}}, {"Cells", {"stem"}}});
  load(1, {article("1", "cell"), article("2", "stem cell"), article("3", "cell wall")});
  mark_read("2");

  app_.recompute_topic_counts(1);

  EXPECT_EQ(counts(), (Counts{{{1, "Cells"}, {1, 0}}}));
}

}  // namespace
}  // namespace lumenor
