// One card per paper: copies of a paper in several feeds share their marks.

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::article;

// Fills in id and date through the shared helper and then sets the link. With nullopt the id is
// the one place left where an identifier can be found.
EntryView copy(std::string id, std::optional<std::string> link, std::int64_t published) {
  EntryView entry = article(std::move(id), published);
  entry.link = std::move(link);
  return entry;
}

class Papers : public ::testing::Test, protected testing::PostingAppFixture {
 protected:
  Papers() {
    // A preprint in two arXiv listings, a DOI written two ways, and articles of one feed only.
    first = add_feed("Preprints", {copy("oai:arXiv.org:2401.00001v1", "http://arxiv.org/abs/2401.00001v1", 5),
                                   copy("doi:10.1000/ABC", std::nullopt, 4), copy("only-first", std::nullopt, 3)});
    // These copies share no id or link text with the first feed. They pair up through their keys:
    // v2 of the preprint still gives arxiv:2401.00001, and the lower-case DOI link gives
    // doi:10.1000/abc, as the upper-case id does.
    second = add_feed("Cross-lists", {copy("x-7", "https://arxiv.org/abs/2401.00001v2", 5),
                                      copy("journal-9", "https://doi.org/10.1000/abc", 4),
                                      copy("only-second", std::nullopt, 2)});
  }
  FeedIndex first = 0;
  FeedIndex second = 0;
};

// Six copies come down to four papers. The first feed's copy stands for a shared paper, so x-7 and
// journal-9 are missing from the list.
TEST_F(Papers, AllFeedsShowsEachPaperOnceWithTheFeedsItCameFrom) {
  app.show_all_feeds_view();
  const EntryList& all = app.all_feeds_entries();
  EXPECT_EQ(ids(all), (std::vector<std::string>{"oai:arXiv.org:2401.00001v1", "doi:10.1000/ABC", "only-first",
                                                "only-second"}));
  EXPECT_EQ(app.paper_feeds(*all[0]), (std::vector<FeedIndex>{first, second}));
  EXPECT_EQ(app.paper_feeds(*all[2]), std::vector<FeedIndex>{first});
  EXPECT_EQ(app.current_list_size(), 4u);
  // A feed view still lists its own copies.
  EXPECT_EQ(app.filtered_sorted_entries(second).size(), 3u);
}

TEST_F(Papers, MarksOnOneCopyAreStoredUnderEveryCopyAndShownEverywhere) {
  app.toggle_read("x-7");
  EXPECT_TRUE(app.state.read_ids.contains("x-7"));
  EXPECT_TRUE(app.state.read_ids.contains("oai:arXiv.org:2401.00001v1"));
  // One of the feed's three articles is now read, although the toggle named an id that this feed
  // does not contain.
  EXPECT_EQ(app.unread_count(first), 2u);
  app.list.hide_read = true;
  EXPECT_EQ(ids(app.filtered_sorted_entries(first)), (std::vector<std::string>{"doi:10.1000/ABC", "only-first"}));
  EXPECT_EQ(app.all_feeds_entries().size(), 3u);

  // Unmarking from the other copy clears both.
  app.toggle_read("oai:arXiv.org:2401.00001v1");
  EXPECT_FALSE(app.state.read_ids.contains("x-7"));
  // The last toggle removed the mark, so undoing it brings the mark back, also under the id that
  // was not named in that toggle.
  app.undo_read();
  EXPECT_TRUE(app.state.read_ids.contains("x-7"));

  app.toggle_star("journal-9");
  EXPECT_EQ(ids(app.starred_entries()), std::vector<std::string>{"doi:10.1000/ABC"});
  app.set_note("doi:10.1000/ABC", "read with the preprint");
  EXPECT_EQ(app.paper_note("journal-9"), "read with the preprint");
  // The note was set under the DOI id, but it is on disk under the other copy's id as well.
  EXPECT_EQ(saved_state().notes.at("journal-9"), "read with the preprint");
}

TEST_F(Papers, AReadMarkOnOneCopyShowsOnTheOtherAfterARestartAndAfterASyncPull) {
  app.toggle_read("journal-9");
  app.save_state();
  LumenorApp restarted(LoadedState{saved_state(), dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}});
  // The restarted app gets an empty cache, so the views are handed over directly; entries[1] is
  // the DOI copy, whose own id was not the one toggled.
  restarted.articles.feed_views = app.articles.feed_views;
  EXPECT_TRUE(restarted.entry_read(restarted.articles.feed_views.at(first).entries[1]));

  // A peer that read only its own copy of the preprint.
  AppState peer;
  // The peer's state lacks the first feed's id for the preprint, so the pull itself has to carry
  // the mark over to that copy.
  peer.read_ids = {"x-7"};
  app.apply_response(
      answer::SyncPulled{to_json(SyncPayload{peer, {}, std::nullopt, std::nullopt, std::nullopt}, Layout::Compact)});
  EXPECT_EQ(app.sync.sync_status, "Pull OK \u2713");
  EXPECT_TRUE(app.entry_read(app.articles.feed_views.at(first).entries[0]));
  EXPECT_EQ(app.unread_count(first), 1u);
}

}  // namespace
}  // namespace lumenor
