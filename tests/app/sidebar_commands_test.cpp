/*
 * Runs the sidebar's commands directly on an application object: a test prepares state and form
 * inputs, calls a command, then checks the selection, forms, status text and topic counts left
 * behind. Two effects are observed outside that object. Fetch requests arrive on a channel that
 * the fixture drains, so a check sees just those posted since the previous one. Saved state is
 * read back from disk, or its file is shown to be absent, to tell commands that persist something
 * from those that must not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "app/sidebar_commands.h"
#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::article;

// The corpus is the text that topic expressions are matched against here, so a test decides which
// topics an entry falls under by choosing its words.
EntryView article_about(std::string id, std::string corpus) {
  EntryView entry = article(std::move(id));
  entry.corpus = std::move(corpus);
  return entry;
}

// The application with a worker queue whose fetch requests the test reads.
class SidebarCommands : public ::testing::Test, protected testing::AppFixture {
 protected:
  // Delegates so that the channel exists before the base class is built: the application needs the
  // sending end during construction, while the fixture keeps the receiving end.
  SidebarCommands() : SidebarCommands(make_channel<JobRequest>()) {}

  // Drains the queue without blocking and returns the requests in the order they were sent. A
  // second call therefore returns just what came later. std::get throws if a request is of another
  // job type, which fails the test instead of skipping the request.
  std::vector<job::FetchFeed> posted() {
    std::vector<job::FetchFeed> fetches;
    while (auto request = requests_.try_receive()) fetches.push_back(std::get<job::FetchFeed>(*request));
    return fetches;
  }

  // Waits for pending saves before looking, since a write still under way would otherwise be
  // reported as no save at all.
  bool saved() const {
    app.wait_for_saves();
    return std::filesystem::exists(dir / "state.json");
  }
  void forget_saved() {
    app.wait_for_saves();
    std::filesystem::remove(dir / "state.json");
  }

  // The pair holds the matching entries first and the unread ones among them second. An empty
  // result means that nothing was counted for this label, which differs from a stored count of
  // zero.
  std::optional<std::pair<std::size_t, std::size_t>> counts(FeedIndex feed, const std::string& label) const {
    auto found = app.articles.topic_counts.find({feed, label});
    if (found == app.articles.topic_counts.end()) return std::nullopt;
    return found->second;
  }

 private:
  // The base is initialised before the member, and each takes its own half of the pair, so neither
  // move disturbs the other.
  explicit SidebarCommands(std::pair<JobSender, Receiver<JobRequest>> channel)
      : AppFixture({std::move(channel.first), ResponseReceiver{}}), requests_(std::move(channel.second)) {}

  Receiver<JobRequest> requests_;
};

// Feed 0 serves as the selection to move away from, because choosing the feed that is already
// selected behaves differently. Feed 1 has entries and feed 2 has none, and each of the three
// selecting commands is tried on both.
TEST_F(SidebarCommands, SelectingFetchesAnUnloadedFeedAndRecountsALoadedOne) {
  add_feed("zero", {article("z")});
  add_feed("loaded", {article_about("a", "battery")});
  add_feed("unloaded");
  for (FeedIndex feed : {1, 2}) app.state.feeds[feed].topics = {TopicRule{"T", {"battery"}}};
  // Wrapping each command in a std::function lets calls with different parameters share one loop
  // and one set of checks.
  struct Case {
    const char* name;
    std::function<std::optional<FeedIndex>()> select;
    FeedIndex feed;
    std::optional<std::string> topic;
  } cases[] = {
      {"feed row, loaded", [&] { return app.select_feed(1); }, 1, std::nullopt},
      {"feed row, unloaded", [&] { return app.select_feed(2); }, 2, std::nullopt},
      {"All, loaded", [&] { return app.select_whole_feed(1); }, 1, std::nullopt},
      {"All, unloaded", [&] { return app.select_whole_feed(2); }, 2, std::nullopt},
      {"topic, loaded", [&] { return app.select_topic(1, "T"); }, 1, "T"},
      {"topic, unloaded", [&] { return app.select_topic(2, "T"); }, 2, "T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each turn begins with a stale topic, starred filter, focus and no counts. The checks below
    // then prove that the command itself reset or recounted them, not that they happened to be
    // right already.
    app.state.selected_feed = 0;
    app.list.selected_topic = "old";
    app.list.show_starred = true;
    app.list.focused_index = 3;
    app.articles.topic_counts.clear();

    const bool loaded = c.feed == 1;
    // A loaded feed yields no index, as there is nothing to fetch; an unloaded one yields its own
    // index for the caller to act on.
    EXPECT_EQ(c.select(), loaded ? std::nullopt : std::optional(c.feed)) << "the feed to fetch";
    EXPECT_EQ(app.state.selected_feed, c.feed);
    EXPECT_EQ(app.list.selected_topic, c.topic);
    EXPECT_FALSE(app.list.show_starred);
    EXPECT_FALSE(app.list.focused_index);
    // The loaded feed has one entry containing "battery" and it is unread, hence (1, 1). The
    // unloaded feed has no entries to count, so its label must stay out of the map.
    EXPECT_EQ(counts(c.feed, "T"), loaded ? std::optional(std::pair<std::size_t, std::size_t>(1, 1)) : std::nullopt);
    EXPECT_EQ(saved_state().selected_feed, c.feed);
  }
  EXPECT_TRUE(posted().empty()) << "selection only names the feed; the frame fetches it";
}

// Reselecting the current feed drops the topic and the starred filter but leaves the focus at 3.
// The selected feed does not change, so there is nothing new to write and no state file may
// appear.
TEST_F(SidebarCommands, ClickingTheSelectedFeedReturnsToTheWholeFeedWithoutSavingOrMovingTheFocus) {
  add_feed("only", {article("a")});
  app.state.selected_feed = 0;
  app.list.selected_topic = "T";
  app.list.show_starred = true;
  app.list.focused_index = 3;
  EXPECT_FALSE(app.select_feed(0));
  EXPECT_FALSE(app.list.selected_topic);
  EXPECT_FALSE(app.list.show_starred);
  EXPECT_EQ(app.list.focused_index, 3u);
  EXPECT_FALSE(saved());
}

// The argument decides whether the topic survives: true keeps "T", false clears it. No feeds are
// added, so the selected index 4 is just a marker that the toggle has to leave alone.
TEST_F(SidebarCommands, OnlyTheStripsStarredToggleKeepsTheSelectedTopic) {
  for (bool keep_topic : {true, false}) {
    SCOPED_TRACE(keep_topic ? "strip" : "full sidebar");
    app.state.selected_feed = 4;
    app.list.selected_topic = "T";
    app.list.focused_index = 2;
    app.list.show_starred = false;
    app.toggle_starred(keep_topic);
    EXPECT_TRUE(app.list.show_starred);
    EXPECT_EQ(app.list.selected_topic.has_value(), keep_topic);
    EXPECT_FALSE(app.list.focused_index);
    EXPECT_EQ(app.state.selected_feed, 4u);
    // The second press turns the filter off again, and neither press may write the state file.
    app.toggle_starred(keep_topic);
    EXPECT_FALSE(app.list.show_starred);
  }
  EXPECT_FALSE(saved());
}

// The cases build on each other and must run in this order: the first renames the feed, the second
// repeats the same values, and the third changes the address. Only the third may post a fetch.
TEST_F(SidebarCommands, SavingAFeedEditRenamesWithoutFetchingAndFetchesANewUrl) {
  add_feed("old", {article("a")});
  const std::string url = app.state.feeds[0].url;
  struct Case {
    const char* name;
    std::string name_input, url_input;
    std::string status;
    bool fetched;
  } cases[] = {
      {"same URL", " New ", " " + url + " ", "Renamed to \"New\".", false},
      {"same name and URL", "New", url, "Renamed to \"New\".", false},
      {"new URL", "New", " https://elsewhere.example/rss\n", "Updated URL for \"New\". Refreshing\u2026", true},
  };
  // An edit that changes nothing writes nothing; the file keeps the last one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.open_feed_edit(0);
    app.sidebar.edit_feed_name = c.name_input;
    app.sidebar.edit_feed_url = c.url_input;
    // Both inputs are trimmed before they are compared or stored. In the first case the padded
    // address equals the stored one after trimming, so it counts as a rename; in the third the
    // trailing newline goes too.
    app.save_feed_edit(0);
    EXPECT_FALSE(app.sidebar.editing_feed);
    EXPECT_EQ(app.status, c.status);
    EXPECT_EQ(app.state.feeds[0].name, "New");
    EXPECT_EQ(saved_state().feeds.at(0), app.state.feeds[0]);
    auto fetches = posted();
    // An assertion that stops the test, because the code below reads the first element and must
    // not do so on an empty vector.
    ASSERT_EQ(fetches.size(), c.fetched ? 1u : 0u);
    if (c.fetched) {
      EXPECT_EQ(fetches[0].urls, std::vector<std::string>{"https://elsewhere.example/rss"});
    }
  }
}

// The topic edit is marked open beforehand to show that opening the feed form closes it. The feed
// has no topics, so the pair is a marker and not a real position.
TEST_F(SidebarCommands, FeedEditOpensWithTheFeedsValuesAndIgnoresBlankFields) {
  add_feed("name");
  app.sidebar.editing_topic = std::pair(FeedIndex{0}, std::size_t{0});
  app.open_feed_edit(0);
  EXPECT_EQ(app.sidebar.edit_feed_name, "name");
  EXPECT_EQ(app.sidebar.edit_feed_url, app.state.feeds[0].url);
  EXPECT_FALSE(app.sidebar.editing_topic) << "a feed edit closes a topic edit";

  // An address of blanks is empty after trimming, so saving is refused even though the name is
  // filled in. Cancelling then closes the form, and no step of the test writes the state file.
  app.sidebar.edit_feed_url = " ";
  app.save_feed_edit(0);
  EXPECT_EQ(app.sidebar.editing_feed, 0u) << "the form stays open";
  EXPECT_EQ(app.state.feeds[0].url, "https://feeds.example/name");
  app.cancel_feed_edit();
  EXPECT_FALSE(app.sidebar.editing_feed);
  EXPECT_FALSE(saved());
}

// Follows one topic from creation through renaming to removal. Entry "b" is marked read at the
// start, so that total and unread counts differ and cannot be mistaken for each other.
TEST_F(SidebarCommands, TopicsAreAddedUpdatedAndRemovedWithTheirCountsAndSelection) {
  add_feed("f", {article_about("a", "battery cells"), article_about("b", "solar panel"), article_about("c", "lead")});
  app.state.read_ids.insert("b");
  app.open_topic_form(0);
  app.sidebar.topic_label_input = " Energy ";
  app.sidebar.topic_keywords_input = "   ";
  app.add_topic(0);
  EXPECT_TRUE(app.state.feeds[0].topics.empty()) << "a blank expression adds nothing";

  // The whole trimmed expression is stored as a single keyword, operator included, and is not
  // split into "battery" and "solar".
  app.sidebar.topic_keywords_input = " battery OR solar ";
  app.add_topic(0);
  EXPECT_EQ(app.state.feeds[0].topics, (std::vector<TopicRule>{{"Energy", {"battery OR solar"}}}));
  EXPECT_EQ(app.status, "Topic \"Energy\" added.");
  EXPECT_FALSE(app.sidebar.topic_form_feed);
  EXPECT_TRUE(app.sidebar.topic_label_input.empty() && app.sidebar.topic_keywords_input.empty());
  // "battery" matches entry a and "solar" matches b, which makes two; b is read, which leaves one
  // unread.
  EXPECT_EQ(counts(0, "Energy"), (std::pair<std::size_t, std::size_t>(2, 1)));
  EXPECT_EQ(saved_state().feeds.at(0).topics.size(), 1u);

  // Selects the topic before renaming it, since the selection is held by label and would otherwise
  // point at a name that no longer exists.
  app.select_topic(0, "Energy");
  app.open_topic_edit(0, 0);
  app.sidebar.topic_label_input = "Power ";
  app.sidebar.topic_keywords_input = "lead";
  app.update_topic(0, 0);
  EXPECT_EQ(app.state.feeds[0].topics[0], (TopicRule{"Power", {"lead"}}));
  EXPECT_EQ(app.list.selected_topic, "Power") << "the selected topic follows its new label";
  // Counts are keyed by feed and label, so a rename has to drop the old key as well as fill the
  // new one. "lead" matches only entry c, which is unread, giving (1, 1).
  EXPECT_FALSE(counts(0, "Energy"));
  EXPECT_EQ(counts(0, "Power"), (std::pair<std::size_t, std::size_t>(1, 1)));
  EXPECT_EQ(app.status, "Topic \"Power\" updated.");
  EXPECT_FALSE(app.sidebar.editing_topic);

  app.remove_topic(0, 0);
  EXPECT_TRUE(app.state.feeds[0].topics.empty());
  EXPECT_FALSE(app.list.selected_topic) << "the list returns to the whole feed";
  EXPECT_FALSE(counts(0, "Power"));
  EXPECT_EQ(app.status, "Topic \"Power\" removed.");
  EXPECT_TRUE(saved_state().feeds.at(0).topics.empty());
}

// The list is requested before and after each change, so a result kept from an earlier request
// would show up here as a stale answer.
TEST_F(SidebarCommands, TheListOfTheSelectedTopicFollowsEveryChangeOfTheTopics) {
  add_feed("f", {article_about("a", "battery"), article_about("b", "solar"), article_about("c", "lead")});
  app.state.feeds[0].topics = {TopicRule{"T", {"battery"}}};
  app.select_topic(0, "T");
  EXPECT_EQ(ids(app.filtered_sorted_entries(0)), std::vector<std::string>{"a"});

  app.open_topic_edit(0, 0);
  app.sidebar.topic_keywords_input = "solar OR lead";
  app.update_topic(0, 0);
  EXPECT_EQ(ids(app.filtered_sorted_entries(0)), (std::vector<std::string>{"b", "c"})) << "edited";

  // A topic with the selected label that appears after the list was built.
  app.list.selected_topic = "V";
  EXPECT_EQ(ids(app.filtered_sorted_entries(0)).size(), 3u) << "no topic of that label: the whole feed";
  app.open_topic_form(0);
  app.sidebar.topic_label_input = "V";
  app.sidebar.topic_keywords_input = "solar";
  // The new topic goes behind "T" and so gets index 1, which is the position removed below. From
  // here on the selected label "V" has a matching topic, and the list narrows from three entries
  // to one.
  app.add_topic(0);
  EXPECT_EQ(ids(app.filtered_sorted_entries(0)), std::vector<std::string>{"b"}) << "added";
  app.remove_topic(0, 1);
  EXPECT_EQ(ids(app.filtered_sorted_entries(0)).size(), 3u) << "removed";
}

// The form has one keyword field, filled from the first keyword or left empty when there is none.
// Saving writes that field back as the complete list, so "Lead" is lost even if the user changes
// nothing.
TEST_F(SidebarCommands, EditingATopicWithSeveralKeywordsKeepsOnlyTheFirst) {
  add_feed("f");
  app.state.feeds[0].topics = {TopicRule{"Old", {"Solar", "Lead"}}, TopicRule{"None", {}}};
  app.sidebar.topic_form_feed = 0;
  app.open_topic_edit(0, 1);
  EXPECT_EQ(app.sidebar.topic_keywords_input, "");
  app.open_topic_edit(0, 0);
  EXPECT_EQ(app.sidebar.topic_label_input, "Old");
  EXPECT_EQ(app.sidebar.topic_keywords_input, "Solar");
  EXPECT_FALSE(app.sidebar.topic_form_feed) << "the edit form closes the add form";
  app.update_topic(0, 0);
  EXPECT_EQ(app.state.feeds[0].topics[0], (TopicRule{"Old", {"Solar"}}));
}

// An open edit form refers to its topic by feed and position. Removing a topic shifts the later
// ones of that feed, so the position must be adjusted or the form would save over a neighbour.
TEST_F(SidebarCommands, RemovingATopicKeepsAnOpenEditFormOnItsOwnTopic) {
  add_feed("f");
  add_feed("g");
  struct Case {
    std::pair<FeedIndex, std::size_t> editing;
    std::optional<std::pair<FeedIndex, std::size_t>> after;
  } cases[] = {
      {{0, 0}, std::pair<FeedIndex, std::size_t>(0, 0)},  // below the removed one
      {{0, 1}, std::nullopt},                             // the removed one itself
      {{0, 2}, std::pair<FeedIndex, std::size_t>(0, 1)},  // above it: moves down
      {{1, 2}, std::pair<FeedIndex, std::size_t>(1, 2)},  // another feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.editing));
    // Restores all three topics each turn, because the previous removal took one from feed 0.
    for (auto& feed : app.state.feeds) feed.topics = {{"a", {"a"}}, {"b", {"b"}}, {"c", {"c"}}};
    app.sidebar.editing_topic = c.editing;
    app.remove_topic(0, 1);
    EXPECT_EQ(app.sidebar.editing_topic, c.after);
  }
}

// Goes through the refusals first, with no selection and then a blank address, and after them a
// real addition, a removal, and a selection that is out of range.
TEST_F(SidebarCommands, ExtraUrlsAreTrimmedAddedAndRemovedWithARefetch) {
  add_feed("f", {article("a")});
  app.sidebar.new_extra_url = " https://feeds.example/extra ";
  app.add_extra_url();
  EXPECT_TRUE(app.state.feeds[0].extra_urls.empty()) << "no feed selected";

  app.state.selected_feed = 0;
  app.sidebar.new_extra_url = "  ";
  app.add_extra_url();
  EXPECT_TRUE(app.state.feeds[0].extra_urls.empty());
  EXPECT_TRUE(posted().empty());

  app.sidebar.new_extra_url = " https://feeds.example/extra ";
  app.add_extra_url();
  EXPECT_EQ(app.state.feeds[0].extra_urls, std::vector<std::string>{"https://feeds.example/extra"});
  EXPECT_TRUE(app.sidebar.new_extra_url.empty());
  EXPECT_EQ(app.status, "Added URL to \"f\". Refreshing\u2026");
  EXPECT_EQ(saved_state().feeds.at(0).extra_urls.size(), 1u);
  auto fetches = posted();
  ASSERT_EQ(fetches.size(), 1u);
  // The refetch covers the feed's main address together with the added one, hence two.
  EXPECT_EQ(fetches[0].urls.size(), 2u);

  app.remove_extra_url(0, 0);
  EXPECT_TRUE(app.state.feeds[0].extra_urls.empty());
  EXPECT_TRUE(saved_state().feeds.at(0).extra_urls.empty());
  EXPECT_EQ(posted().size(), 1u);

  // Only feed 0 exists. The input keeping its text shows that the command gave up before using the
  // index.
  app.state.selected_feed = 7;
  app.sidebar.new_extra_url = "https://x.example";
  app.add_extra_url();
  EXPECT_EQ(app.sidebar.new_extra_url, "https://x.example") << "a selection past the list is ignored";
}

// The first press only arms the command and leaves the loaded views alone. After the cancel two
// more presses are needed: the first arms again and the second clears and refetches, which proves
// that cancelling really disarmed it.
TEST_F(SidebarCommands, TheCacheIsRebuiltOnlyOnTheSecondPressAndCancelDisarms) {
  add_feed("f", {article("a")});
  app.press_clear_cache();
  EXPECT_TRUE(app.sidebar.clear_cache_armed);
  EXPECT_EQ(app.status, "Click again to confirm clearing the feed cache.");
  EXPECT_EQ(app.articles.feed_views.size(), 1u);
  EXPECT_TRUE(posted().empty());

  app.cancel_clear_cache();
  EXPECT_FALSE(app.sidebar.clear_cache_armed);
  EXPECT_EQ(app.status, "Cancelled.");

  app.press_clear_cache();
  app.press_clear_cache();
  EXPECT_FALSE(app.sidebar.clear_cache_armed);
  EXPECT_TRUE(app.articles.feed_views.empty());
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_EQ(app.status, "Feed cache cleared \u2014 refetching 1 feed(s)\u2026");
}

// Reads the file back after each change. Dark mode is switched off and then on, so both directions
// are seen to be saved.
TEST_F(SidebarCommands, ThemeAndDarkModeAreSavedAtOnce) {
  app.set_color_theme(ColorTheme::Rose);
  EXPECT_EQ(app.status, "Theme: Rose.");
  EXPECT_EQ(saved_state().color_theme, ColorTheme::Rose);

  app.set_dark_mode(false);
  EXPECT_EQ(app.status, "Light mode on.");
  EXPECT_FALSE(saved_state().dark_mode);
  app.set_dark_mode(true);
  EXPECT_EQ(app.status, "Dark mode on.");
  EXPECT_TRUE(saved_state().dark_mode);
}

TEST_F(SidebarCommands, TheFontSizeMovesInSliderStepsWithinItsRangeAndIsSaved) {
  // Results are multiples of 0.05 between 0.5 and 3.0. For example 1.03 is 20.6 steps, which
  // rounds to 21 and gives 1.05, while 1.02 is 20.4 steps and gives 1.0. Values beyond an end stop
  // at that end, and NaN, which no range comparison would catch, becomes 1.0.
  const std::pair<float, float> cases[] = {
      {1.0f, 1.0f}, {1.03f, 1.05f}, {1.02f, 1.0f}, {0.1f, 0.5f}, {3.5f, 3.0f}, {2.97f, 2.95f}, {NAN, 1.0f}};
  for (auto [input, expected] : cases) {
    SCOPED_TRACE(input);
    app.set_ui_scale(input);
    // Compared with a tolerance because most multiples of 0.05 have no exact float form. The saved
    // value below is compared exactly, as it must survive the trip through the file unchanged.
    EXPECT_NEAR(app.sidebar.ui_scale, expected, 1e-5f);
    EXPECT_TRUE(app.sidebar.ui_scale_set) << "the automatic first-frame value must not replace it";
    EXPECT_EQ(saved_state().ui_scale, app.sidebar.ui_scale);
  }
}

// Blanks around text are accepted, but a field made up of spaces and tabs counts as empty, the
// same as one with no characters.
TEST(SidebarForms, SaveAndAddNeedBothFieldsBeyondBlanks) {
  EXPECT_TRUE(both_filled("a", " b "));
  EXPECT_FALSE(both_filled(" \t", "b"));
  EXPECT_FALSE(both_filled("a", ""));
}

}  // namespace
}  // namespace lumenor
