/*
 * Checks how read marks, stars and notes change the application's state, its status line and its
 * state file. The tests start from one selected feed holding the articles a, b and c. Read changes
 * go on an undo stack and set a dirty flag for a later save, while stars and notes can be read
 * back from disk straight after the call.
 */
#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::article;

class ReadingState : public ::testing::Test, protected testing::AppFixture {
 protected:
  void SetUp() override {
    add_feed("f", {article("a", 1), article("b", 2), article("c", 3)});
    app.state.selected_feed = 0;
  }
};

TEST_F(ReadingState, TogglesAreUndoneInReverseOrder) {
  app.toggle_read("a");
  EXPECT_EQ(app.status, "Marked as read.");
  app.toggle_read("a");
  EXPECT_EQ(app.status, "Marked as unread.");
  EXPECT_FALSE(app.state.read_ids.contains("a"));
  // Two toggles left two undo steps, so the set goes from {} back to {a} and then to {}.
  app.undo_read();
  EXPECT_TRUE(app.state.read_ids.contains("a"));
  app.undo_read();
  EXPECT_FALSE(app.state.read_ids.contains("a"));
  EXPECT_EQ(app.status, "Undo read change.");
  EXPECT_TRUE(app.reading.read_undo.empty());

  app.status = "Something else.";
  app.undo_read();
  EXPECT_EQ(app.status, "Something else.") << "nothing to undo leaves the status alone";
}

TEST_F(ReadingState, MarkAllIsUndoneByOneUndo) {
  // One article is read beforehand, so undoing the mark-all has to bring back {b} rather than an
  // empty set.
  app.toggle_read("b");
  app.mark_all_read();
  EXPECT_EQ(app.status, "Marked all as read.");
  EXPECT_EQ(app.state.read_ids, (IdSet{"a", "b", "c"}));
  app.undo_read();
  EXPECT_EQ(app.state.read_ids, IdSet{"b"}) << "the mark-all is undone, and only it";
  app.undo_read();
  EXPECT_TRUE(app.state.read_ids.empty());
  app.mark_all_read();
  app.mark_all_unread();
  EXPECT_EQ(app.status, "Marked all as unread.");
  EXPECT_TRUE(app.state.read_ids.empty());
}

TEST_F(ReadingState, ReadChangesBumpTheGenerationAndWaitForTheDebouncedSave) {
  app.list.show_starred = true;
  auto generation = app.articles.read_generation;
  app.toggle_read("a");
  EXPECT_EQ(app.articles.read_generation, generation + 1);
  EXPECT_TRUE(app.reading.state_dirty);
  EXPECT_TRUE(app.reading.dirty_since);
  EXPECT_EQ(app.articles.pending_topic_recount, FeedIndex{0}) << "the selected feed's counts, even in the starred view";
  // Pending writes are finished first, so a missing file means that no save was queued, not that
  // one is still running.
  app.wait_for_saves();
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST_F(ReadingState, MarkAllWithoutAViewOnlyAsksForARecount) {
  add_feed("empty");
  app.state.selected_feed = 1;
  app.status = "Before.";
  app.mark_all_read();
  EXPECT_EQ(app.status, "Before.");
  EXPECT_EQ(app.articles.pending_topic_recount, FeedIndex{1});
  EXPECT_FALSE(app.reading.state_dirty);

  app.state.selected_feed.reset();
  // The first half left a recount request for feed 1; it is cleared so that the check sees only
  // what the next call does.
  app.articles.pending_topic_recount.reset();
  app.mark_all_read();
  EXPECT_FALSE(app.articles.pending_topic_recount) << "nothing selected: nothing happens";
}

TEST_F(ReadingState, StarsAndNotesAreSavedAtOnce) {
  app.toggle_star("b");
  EXPECT_EQ(app.status, "Starred.");
  EXPECT_EQ(saved_state().starred_ids, IdSet{"b"});
  app.toggle_star("b");
  EXPECT_EQ(app.status, "Unstarred.");
  EXPECT_TRUE(saved_state().starred_ids.empty());

  app.set_note("c", "first");
  app.set_note("c", "second\nline");
  EXPECT_EQ(saved_state().notes.at("c"), "second\nline");
  EXPECT_FALSE(app.reading.state_dirty);
}

}  // namespace
}  // namespace lumenor
