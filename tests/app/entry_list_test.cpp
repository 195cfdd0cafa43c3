/*
 * Checks how a feed's articles become the list on screen: filtered, sorted, remembered and cut
 * into pages. Settings are written to app.list, while read and starred ids live in app.state, and
 * filtered_sorted_entries combines them with the views that add_feed stored. Its result is kept
 * until a part of its key changes, so a test that edits the underlying sets directly must also
 * raise the matching counter or clear the cache. Paging then works on the resulting length, and a
 * stored page may lie beyond the end until it is written back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::article;

class ArticleList : public ::testing::Test, protected testing::AppFixture {
 protected:
  // Returns a reference to the remembered list itself, so the memo test can compare addresses and
  // not just contents.
  const EntryList& list(FeedIndex feed = 0) { return app.filtered_sorted_entries(feed); }
  std::vector<std::string> list_ids(FeedIndex feed = 0) { return ids(list(feed)); }
};

TEST_F(ArticleList, SortsStablyByEachMode) {
  auto dated = [](std::string id, std::int64_t t) { return article(std::move(id), t); };
  std::vector<EntryView> entries = {dated("b", 20), article("u1"), dated("a", 10), dated("c", 20), article("u2")};
  entries[0].corpus = "beta";
  entries[1].corpus = "alpha";
  entries[2].corpus = "beta";
  entries[3].corpus = "gamma";
  entries[4].corpus = "Zulu";
  entries[0].confidence_score = 0.5f;
  entries[2].confidence_score = 0.9f;
  entries[3].confidence_score = NAN;  // sorts as if it had no score
  entries[4].confidence_score = 0.5f;
  add_feed("f", entries);

  // Ties keep feed order: "b" stays ahead of "c" at time 20, and ahead of "u2" at score 0.5.
  // Articles without a date come last under Newest and first under Oldest. Title order follows the
  // corpus byte by byte, which puts "Zulu" before "alpha".
  struct Case {
    SortMode mode;
    std::vector<std::string> expected;
  } cases[] = {
      {SortMode::Newest, {"b", "c", "a", "u1", "u2"}},
      {SortMode::Oldest, {"u1", "u2", "a", "b", "c"}},
      {SortMode::Title, {"u2", "u1", "b", "a", "c"}},
      {SortMode::Confidence, {"a", "b", "u2", "u1", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kSortModeLabels[static_cast<int>(c.mode)]);
    app.list.sort_mode = c.mode;
    EXPECT_EQ(list_ids(), c.expected);
  }
}

TEST_F(ArticleList, FiltersByReadStateConfidenceTopicAndSearch) {
  std::vector<EntryView> entries = {article("solar", 1, 0.25f), article("wind", 2, 0.3f), article("none", 3),
                                    article("high", 4, 1.5f)};
  entries[0].corpus = "perovskite solar cells";
  entries[1].corpus = "offshore wind turbines";
  entries[2].corpus = "a review without score";
  entries[2].author = "Ada LOVELACE";
  entries[3].corpus = "solar and wind";
  add_feed("f", entries);
  app.state.feeds[0].topics = {{"Solar", {"solar"}}, {"Empty", {}}};

  EXPECT_EQ(list_ids(), (std::vector<std::string>{"high", "none", "wind", "solar"}))
      << "default bounds filter nothing, even scores outside 0..1";

  // The lower bound is inclusive, so "wind" at 0.3 stays and "solar" at 0.25 goes. An article
  // without a score passes. "high" at 1.5 is now dropped, because once one bound leaves its
  // default the upper one applies as well.
  app.list.confidence_min = 0.3f;
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"none", "wind"}));
  app.list.confidence_min = 0.0f;

  app.list.selected_topic = "Solar";
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"high", "solar"}));
  app.list.selected_topic = "Empty";
  EXPECT_TRUE(list_ids().empty()) << "a topic with an empty expression shows nothing";
  app.list.selected_topic = "Removed topic";
  EXPECT_EQ(list_ids().size(), 4u) << "an unknown topic filters nothing";
  app.list.selected_topic.reset();

  // The query is trimmed and matched without regard to case, so it finds "wind" in two corpora.
  app.list.search_query = "  WIND ";
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"high", "wind"}));
  app.list.search_query = "lovelace";
  EXPECT_EQ(list_ids(), std::vector<std::string>{"none"}) << "search falls back to the author";
  app.list.search_query.clear();

  app.list.hide_read = true;
  // Going through toggle_read refreshes the remembered list, with no counter raised by hand as in
  // the memo test.
  app.toggle_read("wind");
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"high", "none", "solar"}));
}

TEST_F(ArticleList, MemoIsReusedUntilAKeyPartChanges) {
  add_feed("f", {article("a", 1), article("b", 2)});
  const EntryList* first = &list();
  const EntryView* head = list().front();
  EXPECT_EQ(&list(), first);
  EXPECT_EQ(list().front(), head);

  app.list.hide_read = true;
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"b", "a"}));
  app.state.read_ids.insert("b");  // changed behind the counters' back: the memo still answers
  EXPECT_EQ(list_ids(), (std::vector<std::string>{"b", "a"}));
  ++app.articles.read_generation;
  EXPECT_EQ(list_ids(), std::vector<std::string>{"a"});

  // The feed index is part of the key, so asking for feed 1 must not return the list remembered
  // for feed 0.
  add_feed("g", {article("g1")});
  EXPECT_EQ(list_ids(1), std::vector<std::string>{"g1"});
  EXPECT_TRUE(list_ids(5).empty()) << "a feed without a view lists nothing";
}

TEST_F(ArticleList, StarredListSpansEveryFeedWithOneCardPerPaper) {
  add_feed("f", {article("shared", 1, 0.9f), article("only-f", 2)});
  add_feed("g", {article("shared", 1, 0.9f), article("g-unstarred", 3)});
  // "shared" lies in both feeds but is listed once, and it stays although it is read and hide_read
  // is on. The search text does narrow this list.
  app.state.starred_ids = {"shared", "only-f"};
  app.state.read_ids = {"shared"};
  app.list.hide_read = true;  // does not apply to the starred list
  EXPECT_EQ(ids(app.starred_entries()), (std::vector<std::string>{"only-f", "shared"}));
  app.list.search_query = "only";
  EXPECT_EQ(ids(app.starred_entries()), std::vector<std::string>{"only-f"});
}

TEST_F(ArticleList, PagesClampAndMoveWithinTheList) {
  auto entries_of = [](int n) {
    std::vector<EntryView> entries;
    for (int i = 0; i < n; ++i) entries.push_back(article("e" + std::to_string(i), i));
    return entries;
  };
  struct Case {
    int articles;
    std::size_t first_page;
    std::size_t last_page;
  } cases[] = {{0, 0, 0}, {20, 20, 20}, {21, 20, 1}, {45, 20, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.articles);
    // Each case uses feed index 0 again, so views, pages and remembered lists from the previous
    // case have to go along with the feeds.
    app.state.feeds.clear();
    app.articles.feed_views.clear();
    app.articles.page_by_feed.clear();
    app.articles.entry_list_cache.clear();
    add_feed("f", entries_of(c.articles));
    app.state.selected_feed = 0;
    EXPECT_EQ(app.current_visible_page_size(), c.first_page);
    // Five presses are more than the longest case needs, so the surplus ones test the stop at
    // either end.
    for (int i = 0; i < 5; ++i) app.go_next_page();
    EXPECT_EQ(app.current_visible_page_size(), c.last_page);
    for (int i = 0; i < 5; ++i) app.go_prev_page();
    EXPECT_EQ(app.stored_page(0), 0u);
  }
}

TEST_F(ArticleList, StoredPageBeyondTheEndShowsTheLastPage) {
  std::vector<EntryView> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(article("e" + std::to_string(i), i));
  add_feed("f", entries);
  app.state.selected_feed = 0;
  // Thirty articles fill pages 0 and 1. The stored 5 is shown as page 1 with its 10 articles, but
  // reading it does not correct the stored number.
  app.articles.page_by_feed[0] = 5;
  app.list.focused_index = 3;
  EXPECT_EQ(app.shown_page(0, 30), 1u);
  EXPECT_EQ(app.current_visible_page_size(), 10u);
  app.go_next_page();
  EXPECT_EQ(app.stored_page(0), 5u) << "no page after the last";
  app.articles.page_by_feed[0] = app.shown_page(0, 30);  // the panel's write-back
  app.go_prev_page();
  EXPECT_EQ(app.stored_page(0), 0u);
  EXPECT_FALSE(app.list.focused_index);

  // The starred list has its own length and takes the place of the selected feed's: empty at
  // first, then one article.
  app.list.show_starred = true;
  EXPECT_EQ(app.current_visible_page_size(), 0u);
  app.state.starred_ids = {"e1"};
  EXPECT_EQ(app.current_visible_page_size(), 1u);
  app.state.selected_feed.reset();
  app.list.show_starred = false;
  EXPECT_EQ(app.current_visible_page_size(), 0u) << "no list without a selection";
}

TEST(ConfidenceBounds, RoundHalfAwayFromZeroAndClamp) {
  EXPECT_EQ(bound_percent(0.0f), 0);
  // 0.305 is 30.5 percent and rounds up to 31, while 99.4 goes down to 99. Values are held within
  // 0 to 255, not 0 to 100, and NaN becomes 0.
  EXPECT_EQ(bound_percent(0.305f), 31);
  EXPECT_EQ(bound_percent(0.994f), 99);
  EXPECT_EQ(bound_percent(-1.0f), 0);
  EXPECT_EQ(bound_percent(3.0f), 255);
  EXPECT_EQ(bound_percent(NAN), 0);
}

}  // namespace
}  // namespace lumenor
