/*
 * Checks the labels, badges and bound parsing of the central panel as plain functions, then drives
 * the panel itself through headless ImGui frames. The fixture gives the app one feed of 41
 * articles, a clock the tests move by hand and a job channel whose receiving end it keeps. A test
 * changes the app's state or clicks a widget by its id, draws a frame where the change must first
 * take effect, and then reads the state, the widgets drawn, the saved state or the posted jobs.
 * Answers to jobs are handed straight to the app, so no worker has to run.
 */
#include "ui/central.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <string_view>

#include "app/list_controls.h"
#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/mod.h"
#include "ui/panels.h"

namespace lumenor {
namespace {

using testing::article;

// Both limits belong to the better colour: 0.7 is still green and 0.3 still amber, while 0.69 and
// 0.29 fall one step down.
TEST(CentralTexts, ConfidenceBadgeColoursChangeAtSeventyAndThirtyPercent) {
  const ui::Rgb green{40, 140, 60}, amber{210, 165, 30}, red{180, 60, 60};
  const ui::Rgb white{255, 255, 255}, black{0, 0, 0};
  const struct {
    float score;
    ui::Rgb background, text;
    // The percent is not held to 100: a score of 3.0 would be 300 and is expected as 255. NaN must
    // come out as red with 0 percent.
    int percent;
  } cases[] = {{0.7f, green, white, 70},  {0.69f, amber, black, 69}, {0.3f, amber, black, 30},
               {0.29f, red, white, 29},   {NAN, red, white, 0},      {3.0f, green, white, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    const ui::BadgeStyle badge = ui::confidence_badge(c.score);
    EXPECT_EQ(badge.background, c.background);
    EXPECT_EQ(badge.text, c.text);
    EXPECT_EQ(badge.percent, c.percent);
  }
}

// Surrounding spaces and a leading plus are accepted, and numbers outside 0 to 1 are pulled to the
// nearer end, so "2" gives 1.0 and "-1" gives 0.0. Text that is not wholly a number gives no value
// instead of a partial one: "0.2x" is refused, not read as 0.2.
TEST(CentralTexts, ConfidenceBoundTextIsReadTrimmedAndClamped) {
  const struct {
    const char* text;
    std::optional<float> bound;
  } cases[] = {{"0", 0.0f},   {"0.", 0.0f},       {"0.2", 0.2f},         {" 0.25 ", 0.25f}, {"+0.4", 0.4f},
               {"2", 1.0f},   {"-1", 0.0f},       {"abc", std::nullopt}, {"", std::nullopt},
               {"0.2x", std::nullopt}, {"nan", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_confidence_bound(c.text), c.bound);
  }
}

TEST(CentralTexts, LabelsReadAsTheUserSeesThem) {
  EXPECT_EQ(confidence_button_text(0.0f, 1.0f), "Conf: any");
  // A lower bound of 0 is still spelled out once the upper one is below 1; "any" stands for the
  // full range alone.
  EXPECT_EQ(confidence_button_text(0.0f, 0.5f), "Conf: 0–50%");
  EXPECT_EQ(confidence_button_text(0.3f, 0.9f), "Conf: 30–90%");
  EXPECT_EQ(ui::pager_label(true, 0, 0, 1), "0 starred  |  page 1 / 1");
  // The page is passed counted from zero and shown counted from one, so index 2 of 3 pages reads
  // "page 3 / 3".
  EXPECT_EQ(ui::pager_label(false, 41, 2, 3), "41 entries  |  page 3 / 3");
  // One is the sole count with the singular; zero takes the plural, as the next case shows.
  EXPECT_EQ(ui::pager_label(false, 1, 0, 1), "1 entry  |  page 1 / 1");
  EXPECT_EQ(ui::pager_label(false, 0, 0, 1), "0 entries  |  page 1 / 1");
  // A fresh state has no feeds, which asks for a first one; once a feed exists but none is
  // selected, the hint changes to selecting.
  AppState state;
  EXPECT_EQ(ui::empty_list_text(state), "Add a feed on the left to get started.");
  state.feeds.push_back(FeedConfig{"Imported", "https://imported.example/rss", {}, {}});
  EXPECT_EQ(ui::empty_list_text(state), "Select a feed on the left, or All feeds, to read its articles.");
  EXPECT_EQ(ui::feed_heading("Energy", std::nullopt), "Energy");
  EXPECT_EQ(ui::feed_heading("Energy", "Batteries"), "Energy  \u203A  \uE003 Batteries");
  // The seconds fall exactly on 13:45:00 UTC, and the extra 0.999 s must leave no trace in the
  // text.
  EXPECT_EQ(minute_text(Timestamp::from_unix(1'714'571'100, 999'000'000)), "2024-05-01 13:45 UTC");
  EXPECT_EQ(ui::offline_notice(std::nullopt), "\u26A0 Offline \u2014 cached data from unknown time");
  EXPECT_EQ(ui::offline_notice(Timestamp::from_unix(1'714'571'100)),
            "\u26A0 Offline \u2014 cached data from 2024-05-01 13:45 UTC");
}

// The central panel in headless frames, over a feed "Energy" with 41 articles
// a00..a40, a40 the newest.
class CentralPanel : public ::testing::Test, protected testing::AppFixture {
 protected:
  // Makes the channel first, so that the private constructor can give its two ends to different
  // owners.
  CentralPanel() : CentralPanel(make_channel<JobRequest>()) {}

  void SetUp() override {
    std::vector<EntryView> entries;
    for (int i = 0; i < 41; ++i) {
      char id[16];
      // Two digits keep the ids equally long, 7 becoming "a07", so that "a0" is found in exactly
      // ten of them, a00 to a09.
      std::snprintf(id, sizeof id, "a%02d", i);
      // Times run from 1000 to 1040, which puts a40 first and a00 last when the newest come first.
      // Card n of that list is therefore a(40 - n).
      entries.push_back(article(id, 1000 + i));
    }
    add_feed("Energy", std::move(entries));
    app.state.selected_feed = 0;
    // The app sees time pass just when a test changes the clock member, so waits can be tested
    // without sleeping.
    app.monotonic_clock = [this] { return clock; };
    // One frame is drawn before each test body, so widgets can be looked up and clicked at once.
    frame();
  }

  // Reads draw at the time of the call, so a test that assigns another function to it changes what
  // later frames, clicks and typing draw.
  void frame() { imgui.frame(draw); }
  // The result tells whether the widget was there, not whether it acted: a disabled Next gives
  // true, a button that is not drawn gives false. Tests therefore check the state after a click as
  // well.
  bool click(std::string_view id) { return imgui.click(id, draw); }
  void type(std::string_view text) { imgui.type(text, draw); }
  // The page stored for feed 0, counted from zero, whichever list is on screen.
  std::uint64_t page() const { return app.stored_page(0); }

  MonotonicTime clock{};
  testing::HeadlessImGui imgui;
  std::function<void()> draw = [this] { ui::show_central_panel(app); };
  // Receives the jobs the app posts. Taking one removes it, so a later empty result proves that
  // nothing new was posted.
  Receiver<JobRequest> requests;

 private:
  // The sending end goes to the app and the receiving end to the test. Each move takes a different
  // half of the pair, so the second is still whole after the first.
  explicit CentralPanel(std::pair<JobSender, Receiver<JobRequest>> channel)
      : AppFixture({std::move(channel.first), ResponseReceiver{}}), requests(std::move(channel.second)) {}
};

// The scroll area of the cards.
ImGuiWindow* article_list() {
  // ImGui builds a child window's full name from its parent's name, the label and an id, so the
  // label is searched for inside the name instead of compared with it.
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (std::string_view(window->Name).find("##article_list") != std::string_view::npos) return window;
  }
  // Null until the list has been drawn once, for ImGui creates a window at its first use.
  return nullptr;
}

TEST_F(CentralPanel, JAndKScrollTheFocusedCardIntoViewAndAnotherListOrPageOpensAtItsTop) {
  // The fixture's draw shows the panel alone; key handling has to run in the same frame, before
  // the cards, for a key to move the focus.
  draw = [this] {
    ui::handle_keyboard(app);
    ui::show_central_panel(app);
  };
  auto press = [this](int key) {
    // The press is given both to the app's own queue and to ImGui. The flag is false for a plain
    // key and true in the Ctrl+Z test.
    app.list.key_presses.push_back({key, false});
    imgui.press(key, draw);
    frame();  // a scroll asked for is applied by the next frame
  };
  // Both edges must lie inside the list's window; half a pixel is allowed for rounding.
  auto in_view = [&](const std::string& id) {
    const ImGuiWindow* list = article_list();
    const auto [min, max] = imgui.rect(id);
    return min.y >= list->Pos.y - 0.5f && max.y <= list->Pos.y + list->Size.y + 0.5f;
  };
  ASSERT_NE(article_list(), nullptr);
  // Nothing is focused at first, so the first J lands on card 0, a40, and the twentieth on card
  // 19, a21, the last of the page.
  for (int card = 0; card < 20; ++card) {
    press(GLFW_KEY_J);
    char id[16];
    std::snprintf(id, sizeof id, "read:a%02d", 40 - card);
    ASSERT_TRUE(in_view(id)) << id;
  }
  EXPECT_GT(article_list()->Scroll.y, 0.0f);
  // Nineteen steps lead from card 19 back to card 0, where the list must rest at exactly its top.
  for (int card = 0; card < 19; ++card) press(GLFW_KEY_K);
  EXPECT_TRUE(in_view("read:a40"));
  EXPECT_EQ(article_list()->Scroll.y, 0.0f);

  for (int card = 0; card < 20; ++card) press(GLFW_KEY_J);
  // The list has to be scrolled beforehand, or a scroll of 0 after Next would prove nothing.
  ASSERT_GT(article_list()->Scroll.y, 0.0f);
  ASSERT_TRUE(click("Next"));
  frame();
  EXPECT_EQ(article_list()->Scroll.y, 0.0f) << "the next page opens at its top";

  std::vector<EntryView> second;
  // Times fall from 100 to 81, so b0 is the newest and the first card of this feed's single page.
  for (int i = 0; i < 20; ++i) second.push_back(article("b" + std::to_string(i), 100 - i));
  add_feed("Second", std::move(second));
  for (int card = 0; card < 20; ++card) press(GLFW_KEY_J);
  ASSERT_GT(article_list()->Scroll.y, 0.0f);
  app.select_feed(1);
  frame();
  frame();
  EXPECT_EQ(article_list()->Scroll.y, 0.0f) << "another feed opens at its top";
  EXPECT_TRUE(in_view("read:b0"));
}

// 41 articles at 20 a page give pages of 20, 20 and 1: a40 to a21, a20 to a01, and a00 alone.
TEST_F(CentralPanel, FortyOneArticlesMakeThreePagesAndTheLastHasOneCard) {
  EXPECT_TRUE(imgui.has("read:a40"));
  EXPECT_TRUE(imgui.has("read:a21"));
  EXPECT_FALSE(imgui.has("read:a20")) << "only one page of 20 cards is drawn";

  ASSERT_TRUE(click("Next"));
  ASSERT_TRUE(click("Next"));
  EXPECT_EQ(page(), 2u);
  EXPECT_TRUE(imgui.has("read:a00"));
  EXPECT_FALSE(imgui.has("read:a01"));
  ASSERT_TRUE(click("Next"));
  EXPECT_EQ(page(), 2u) << "Next is disabled on the last page";
  ASSERT_TRUE(click("Prev"));
  EXPECT_EQ(page(), 1u);
}

TEST_F(CentralPanel, AStoredPageThatNoLongerExistsIsLoweredAndStored) {
  // Index 5 is beyond the last page, 2. The frame must write the lowered value back, since page()
  // reads the stored one.
  app.articles.page_by_feed[0] = 5;
  frame();
  EXPECT_EQ(page(), 2u);
  app.list.hide_read = true;
  // With read articles hidden, marking them read empties the list, and an empty list still has one
  // page, index 0.
  app.mark_all_read();
  frame();
  EXPECT_EQ(page(), 0u);
}

TEST_F(CentralPanel, SortingReturnsToTheFirstPageButHidingReadKeepsIt) {
  app.articles.page_by_feed[0] = 1;
  app.list.focused_index = 3;
  // No article is read yet, so hiding read ones leaves 41 cards and page index 1 remains valid.
  ASSERT_TRUE(click("Hide read"));
  EXPECT_TRUE(app.list.hide_read);
  EXPECT_EQ(page(), 1u);

  // The first click opens the choice of orders; the entries exist for the second click only while
  // it is open.
  ASSERT_TRUE(click("sort_mode"));
  ASSERT_TRUE(click("sort:Oldest"));
  EXPECT_EQ(app.list.sort_mode, SortMode::Oldest);
  EXPECT_EQ(page(), 0u);
  // The focus is a position in the list, and after sorting the same position would hold another
  // article.
  EXPECT_FALSE(app.list.focused_index);
  EXPECT_TRUE(imgui.has("read:a00"));
}

TEST_F(CentralPanel, TypingABoundAppliesItAtEveryKeystrokeThatLeavesANumber) {
  app.articles.page_by_feed[0] = 1;
  // Starting from 0.5 with an empty text makes the first "0" a visible change of the bound.
  app.list.confidence_min = 0.5f;
  app.list.confidence_min_text.clear();
  frame();
  ASSERT_TRUE(click("conf"));
  ASSERT_TRUE(click("conf_min"));
  const struct {
    const char* key;
    // The text grows to "0", "0.", "0.2", "0.25" and "0.25x". The last does not parse, so the
    // bound keeps the 0.25 of the keystroke before.
    float bound;
  } keystrokes[] = {{"0", 0.0f}, {".", 0.0f}, {"2", 0.2f}, {"5", 0.25f}, {"x", 0.25f}};
  for (const auto& keystroke : keystrokes) {
    SCOPED_TRACE(keystroke.key);
    type(keystroke.key);
    EXPECT_FLOAT_EQ(app.list.confidence_min, keystroke.bound);
  }
  EXPECT_EQ(app.list.confidence_min_text, "0.25x") << "the text is never rewritten";
  EXPECT_EQ(page(), 0u);

  ASSERT_TRUE(click("Reset"));
  EXPECT_EQ(app.list.confidence_min, 0.0f);
  // Reset rewrites the texts together with the bounds, so the field does not keep showing "0.25x".
  EXPECT_EQ(app.list.confidence_min_text, "0.00");
  EXPECT_EQ(app.list.confidence_max_text, "1.00");
}

TEST_F(CentralPanel, SearchTypingStampsTheEditAndTheListFollowsAfterAPause) {
  // Draws through ui::update instead of the panel alone, as the query has to follow the input
  // while time passes.
  draw = [this] { ui::update(app); };
  app.articles.page_by_feed[0] = 1;
  frame();
  ASSERT_TRUE(click("search"));
  type("a0");
  EXPECT_EQ(app.list.search_input, "a0");
  // The clock stands still while typing, so the stamp equals it exactly. The page returns to 0 at
  // once, before the query changes.
  EXPECT_EQ(app.list.search_edited_at, clock);
  EXPECT_EQ(page(), 0u);
  frame();
  EXPECT_EQ(app.list.search_query, "") << "the list waits for typing to pause";

  // Moves past the typing pause; without this step further frames would leave the query empty.
  clock += std::chrono::milliseconds(200);
  frame();
  frame();
  EXPECT_EQ(app.list.search_query, "a0");
  EXPECT_TRUE(imgui.has("read:a09"));
  EXPECT_FALSE(imgui.has("read:a10"));
}

TEST_F(CentralPanel, ACardWithMoreThanThreeAuthorsNamesEveryOneInItsTooltip) {
  auto with_authors = [](std::string id, std::int64_t time, std::vector<std::string> authors) {
    EntryView entry = article(std::move(id), time);
    // Must come before the move below, which leaves the vector's content unspecified.
    entry.author = authors.front();
    entry.authors = std::move(authors);
    return entry;
  };
  // Four authors lie just above the limit and three exactly on it, so both sides are checked.
  add_feed("Physics", {with_authors("many", 2000, {"Ann", "Bob", "Cy", "Di"}),
                       with_authors("three", 1999, {"Ann", "Bob", "Cy"})});
  app.state.selected_feed = 1;
  frame();
  for (const char* id : {"many", "three"}) {
    SCOPED_TRACE(id);
    const auto [min, max] = imgui.rect(std::string("author:") + id);
    // An author line without width could not be hovered, and the check for "three" would then pass
    // for the wrong reason.
    ASSERT_LT(min.x, max.x);
    ImGui::GetIO().MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    frame();
    frame();
    EXPECT_EQ(imgui.has(std::string("authors_tooltip:") + id), std::string_view(id) == "many");
  }
}

TEST_F(CentralPanel, CardTogglesMarkReadAndStar) {
  ASSERT_TRUE(click("read:a40"));
  EXPECT_TRUE(app.state.read_ids.contains("a40"));
  ASSERT_TRUE(click("star:a39"));
  EXPECT_TRUE(app.state.starred_ids.contains("a39"));
  // Read from what was saved, not from memory: the toggle has to save without a further step.
  EXPECT_EQ(saved_state().starred_ids, IdSet{"a39"});
  ASSERT_TRUE(click("read:a40"));
  EXPECT_FALSE(app.state.read_ids.contains("a40"));
}

TEST_F(CentralPanel, ANoteStartsClosedIsSavedAtEveryKeystrokeAndNoEmptyNoteIsStored) {
  EXPECT_TRUE(app.state.notes.empty()) << "drawing cards stores no note";
  EXPECT_FALSE(imgui.has("note_text:a40"));
  // The first click opens the note and the second puts the cursor into its text field, without
  // which typing would go nowhere.
  ASSERT_TRUE(click("note:a40"));
  ASSERT_TRUE(click("note_text:a40"));
  type("x");
  EXPECT_EQ(app.state.notes.at("a40"), "x");
  EXPECT_EQ(saved_state().notes.at("a40"), "x");
  // KeyMap turns ImGui's own key name into the index the backend uses for it.
  imgui.press(ImGui::GetIO().KeyMap[ImGuiKey_Backspace], draw);
  EXPECT_FALSE(app.state.notes.contains("a40")) << "an emptied note is removed";
  EXPECT_TRUE(saved_state().notes.empty());

  // Empty notes an earlier version stored go with the next save.
  app.state.notes = {{"a01", ""}, {"a02", "kept"}};
  // Starring has nothing to do with notes; it merely causes a save, in which a01's empty note must
  // be gone and a02's kept.
  ASSERT_TRUE(click("star:a39"));
  EXPECT_EQ(saved_state().notes, (NoteMap{{"a02", "kept"}}));
}

TEST_F(CentralPanel, TheFocusedCardNamesItselfAndTheFocusStaysOnThePage) {
  app.state.feeds[0].name = "Energy";
  // Entries were added in ascending order, so index 39 is a39, whereas on screen, newest first, it
  // is card 1.
  EntryView linked = app.articles.feed_views[0].entries[39];
  linked.link = "https://example.org/a39";
  app.articles.feed_views[0].entries[39] = std::move(linked);
  ++app.articles.feed_generation[0];  // a changed view is a new generation
  app.list.focused_index = 1;
  frame();
  EXPECT_EQ(app.list.focused_entry_id, "a39");
  EXPECT_EQ(app.list.focused_entry_link, "https://example.org/a39");

  // The page has cards 0 to 19, so 50 is lowered to 19, which is a21. That entry has no link, and
  // the one of a39 must not linger.
  app.list.focused_index = 50;
  frame();
  EXPECT_EQ(app.list.focused_index, 19u);
  EXPECT_EQ(app.list.focused_entry_id, "a21");
  EXPECT_FALSE(app.list.focused_entry_link);
}

// The source is the feed of the copy on the card, in every list, and the
// status line says that it was copied.
TEST_F(CentralPanel, CardCopyNamesTheFeedOfTheCopyAndSaysSo) {
  // The sources expected at the end follow the order of the clicks: a40 in its own feed, a40 and
  // p1 among the starred, then p1 twice in the list of all feeds.
  add_feed("Preprints", {article("p1", 5000)});
  std::vector<std::string> copied;
  app.clipboard = [&](const std::string& text) { copied.push_back(text); };
  ASSERT_TRUE(click("copy:a40"));
  EXPECT_EQ(app.status, "Copied to clipboard.");
  app.state.starred_ids = {"a40", "p1"};
  app.list.show_starred = true;
  frame();
  ASSERT_TRUE(click("copy:a40"));
  ASSERT_TRUE(click("copy:p1"));
  app.list.show_starred = false;
  app.show_all_feeds_view();
  frame();
  ASSERT_TRUE(click("copy:p1"));
  // Cleared so that the message of the copy before cannot satisfy the check on the prompt copy.
  app.status.clear();
  ASSERT_TRUE(click("copy_prompt:p1"));
  EXPECT_EQ(app.status.rfind("Copied to clipboard", 0), 0u) << app.status;
  const char* sources[] = {"Energy", "Energy", "Preprints", "Preprints", "Preprints"};
  ASSERT_EQ(copied.size(), std::size(sources));
  for (std::size_t i = 0; i < copied.size(); ++i) {
    SCOPED_TRACE(i);
    // The line break is part of the search, so the feed's name must end there and not merely begin
    // right.
    EXPECT_NE(copied[i].find("**Source:** " + std::string(sources[i]) + "\n"), std::string::npos);
  }
}

// "✓ All read" and "↺ All unread" mark the list on screen; "Undo" and Ctrl+Z
// each take one whole change back.
TEST_F(CentralPanel, BulkActionsMarkTheListOnScreenAndAreUndoneAtOnce) {
  draw = [this] {
    ui::handle_keyboard(app);
    ui::show_central_panel(app);
  };
  app.state.read_ids = {"a40"};
  // Input and query are set together, which filters the list in the next frame without waiting for
  // a typing pause.
  app.list.search_input = app.list.search_query = "a0";
  frame();
  ASSERT_TRUE(click("All read"));
  IdSet expected = {"a40"};
  // The result is a00 to a09 plus a40, which was read before and is not in the list found: eleven
  // ids.
  for (int i = 0; i < 10; ++i) expected.insert("a0" + std::to_string(i));
  EXPECT_EQ(app.state.read_ids, expected) << "the ten cards found, not the feed's 41";
  // One undo restores the state before the click, not one article of the ten. It must leave a40,
  // which the action had not marked.
  ASSERT_TRUE(click("Undo"));
  EXPECT_EQ(app.state.read_ids, IdSet{"a40"});
  ASSERT_TRUE(click("Undo"));
  EXPECT_EQ(app.state.read_ids, IdSet{"a40"}) << "nothing more to undo";

  // With the search gone the list is the whole feed, so the next action also reaches a40.
  app.list.search_input = app.list.search_query = "";
  frame();
  ASSERT_TRUE(click("All unread"));
  EXPECT_TRUE(app.state.read_ids.empty());
  app.list.key_presses.push_back({'Z', true});
  imgui.press('Z', draw, /*ctrl=*/true);
  EXPECT_EQ(app.state.read_ids, IdSet{"a40"});
}

TEST_F(CentralPanel, AnEmptyStarredListHasOnePageAndNoButtonsThatMove) {
  app.list.show_starred = true;
  frame();
  EXPECT_FALSE(imgui.has("read:a40"));
  // Next is still drawn on the single page, so the click finds it, but the page stored under the
  // starred list's own key stays 0.
  ASSERT_TRUE(click("Next"));
  EXPECT_EQ(app.stored_page(kStarredListKey), 0u);
}

TEST_F(CentralPanel, AFeedWithoutDataOffersToFetchIt) {
  // add_feed returns the new feed's index, 1 here after "Energy" at 0, and the posted job must
  // carry the same index.
  app.state.selected_feed = add_feed("Empty");
  frame();
  EXPECT_FALSE(imgui.has("Next"));
  ASSERT_TRUE(click("Fetch now"));
  auto request = requests.try_receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<job::FetchFeed>(*request).feed_index, 1u);
}

TEST_F(CentralPanel, TheOfflineNoticeShowsOnlyForAnOfflineFeed) {
  EXPECT_FALSE(imgui.has("offline"));
  // Offline feeds are recorded by index; 0 is the selected one.
  app.articles.offline_feeds.insert(0);
  frame();
  EXPECT_TRUE(imgui.has("offline"));
}

TEST_F(CentralPanel, SendToNotionRestsUntilTheAnswerAndThenShowsIt) {
  ASSERT_TRUE(click("notion:a40"));
  EXPECT_EQ(app.notion.notion_push_status.at("a40"), "Sending...");
  EXPECT_TRUE(imgui.has("notion_status:a40"));
  ASSERT_TRUE(click("notion:a40"));
  // Takes every waiting job out, so the count covers both clicks.
  std::vector<JobRequest> pushes;
  while (auto request = requests.try_receive()) pushes.push_back(std::move(*request));
  ASSERT_EQ(pushes.size(), 1u) << "a second click while sending posts nothing";
  EXPECT_EQ(std::get<job::PushToNotion>(pushes[0]).payload.feed_name, "Energy");

  app.apply_response(answer::NotionPushed{"a40", std::string("Saved locally")});
  frame();
  // The answer ends the wait, so a new click must send again instead of being ignored like the
  // second one.
  ASSERT_TRUE(click("notion:a40"));
  EXPECT_EQ(app.notion.notion_push_status.at("a40"), "Sending...");
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

TEST_F(CentralPanel, CiteOnACardAndCopyCitationsOnTheStarredListCopyInTheChosenFormat) {
  std::vector<std::string> copied;
  app.clipboard = [&](const std::string& text) { copied.push_back(text); };
  ASSERT_TRUE(click("cite:a40"));
  ASSERT_EQ(copied.size(), 1u);
  // rfind with position 0 matches at the very start alone, so this tests a prefix. No format was
  // chosen, and the record is BibTeX.
  EXPECT_EQ(copied[0].rfind("@article{anon", 0), 0u) << copied[0];
  // A feed's whole list is no topic: it offers no "Copy citations".
  EXPECT_FALSE(click("Copy citations"));

  app.state.starred_ids = {"a40", "a39", "a38"};
  app.list.show_starred = true;
  app.state.citation_format = CitationFormat::Ris;
  frame();
  ASSERT_TRUE(click("Copy citations"));
  ASSERT_EQ(copied.size(), 2u);
  std::size_t records = 0;
  // "ER  - " closes each RIS record, so counting it counts the records. Searching on from at + 1
  // keeps a hit from being found twice.
  for (std::size_t at = copied[1].find("ER  - "); at != std::string::npos; at = copied[1].find("ER  - ", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 3u) << copied[1];
  EXPECT_EQ(app.status, "Copied 3 citations as RIS.");
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

// Whether anything of this frame was drawn in the colour.
bool drawn_in(ImU32 colour) {
  // The draw data describes the last frame rendered. The comparison is exact and includes alpha,
  // so a faded form of the colour does not count.
  const ImDrawData* data = ImGui::GetDrawData();
  for (int list = 0; list < data->CmdListsCount; ++list) {
    for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
      if (vertex.col == colour) return true;
    }
  }
  return false;
}

TEST_F(CentralPanel, ATopicsMatchedTermsAreDrawnInTheAccentColourWithALineNamingThem) {
  // Marks the whole feed read so that, as checked below, nothing else on the cards uses the accent
  // and a later hit must come from the matched terms.
  for (int i = 0; i < 41; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "a%02d", i);
    app.state.read_ids.insert(id);
  }
  frame();
  const ImU32 accent_colour = ImGui::ColorConvertFloat4ToU32(ui::accent(app.state));
  EXPECT_FALSE(drawn_in(accent_colour)) << "read cards without a topic draw nothing in the accent";

  // a40 matches through its own term, a39 not at all, and a38 just because a39 is absent from it.
  app.state.feeds[0].topics.push_back({"Forty", {"a40 OR NOT a39"}});
  app.list.selected_topic = "Forty";
  frame();
  EXPECT_TRUE(imgui.has("matched:a40"));
  EXPECT_TRUE(drawn_in(accent_colour));
  // The front card is the newest, a40; the line gives the topic's name and then the term that was
  // found.
  EXPECT_EQ(app.list.highlights.cards.front().matched_line, "Forty: a40");
  // NOT a39 is what lets a38 match: it names no term and draws no line.
  EXPECT_FALSE(imgui.has("matched:a38"));
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

TEST_F(CentralPanel, SaveToZoteroPostsTheArticleAndTheCardSaysItIsSaving) {
  ASSERT_TRUE(click("zotero:a40"));
  frame();
  // Takes the job out of the channel, so the check after the second press sees new jobs only.
  const std::optional<JobRequest> posted = requests.try_receive();
  ASSERT_TRUE(posted);
  const auto* save = std::get_if<job::SaveToZotero>(&*posted);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->entry_ids, std::vector<std::string>{"a40"});
  EXPECT_EQ(save->port, kZoteroConnectorPort);
  EXPECT_TRUE(imgui.has("zotero_status:a40"));
  EXPECT_EQ(app.zotero.status["a40"], "Saving to Zotero\u2026");
  // A second press while it is out does nothing.
  EXPECT_TRUE(click("zotero:a40"));
  EXPECT_FALSE(requests.try_receive());

  // A failed answer must replace the saving text with its reason, so the card does not seem to be
  // waiting still.
  app.apply_response(answer::ZoteroSaved{{"a40"}, Failure::of("Zotero is not running"), true});
  frame();
  EXPECT_EQ(app.zotero.status["a40"], "Zotero is not running");
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

TEST_F(CentralPanel, HighlightedTitlesWrapWithinTheCardWithAndWithoutSpaces) {
  std::string spaced;
  std::string unspaced;
  // Forty repeats give 480 characters with spaces to break at and 160 with none, both far too long
  // for a single line.
  for (int i = 0; i < 40; ++i) {
    spaced += "solar cells ";
    unspaced += "太陽電池";
  }
  EntryView wide = article("w1", 9000);
  wide.title = spaced;
  // Title and corpus hold the same text, so the topic's terms occur in both.
  wide.corpus = spaced;
  EntryView cjk = article("w2", 8999);
  cjk.title = unspaced;
  cjk.corpus = unspaced;
  add_feed("Wide", {wide, cjk});
  app.state.feeds[1].topics.push_back({"Sun", {"solar OR 太陽"}});
  app.state.selected_feed = 1;
  app.list.selected_topic = "Sun";
  // Both are read, so the accent colour found below comes from the highlighted terms.
  app.state.read_ids = {"w1", "w2"};
  frame();
  frame();
  const ImU32 accent_colour = ImGui::ColorConvertFloat4ToU32(ui::accent(app.state));
  const ImGuiWindow* list = article_list();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(drawn_in(accent_colour));
  for (const char* id : {"title:w1", "title:w2"}) {
    SCOPED_TRACE(id);
    const auto [min, max] = imgui.rect(id);
    // One line is about one line height tall and two lines about two, so 1.5 separates them.
    EXPECT_GT(max.y - min.y, 1.5f * ImGui::GetTextLineHeight()) << "the title wraps onto several lines";
    EXPECT_LE(max.x, list->Pos.x + list->Size.x);
  }
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

TEST_F(CentralPanel, AHighlightedTitleSitsWhereThePlainTitleSits) {
  app.state.feeds[0].topics.push_back({"Forty", {"a40"}});
  app.list.selected_topic = "Forty";
  frame();
  // Positions are copied before the next frame, which draws the same card without a topic and
  // gives the rectangles to compare with.
  const auto [title_min, title_max] = imgui.rect("title:a40");
  const auto [read_min, read_max] = imgui.rect("read:a40");
  // Proves that the first measurement was of a highlighted card; otherwise two plain titles would
  // be compared.
  ASSERT_TRUE(imgui.has("matched:a40"));
  app.list.selected_topic.reset();
  frame();
  const auto [plain_min, plain_max] = imgui.rect("title:a40");
  const auto [plain_read_min, plain_read_max] = imgui.rect("read:a40");
  // Measured from the card's read button instead of the screen, so a shift of the whole card
  // between the frames does not matter.
  EXPECT_FLOAT_EQ(title_min.y - read_min.y, plain_min.y - plain_read_min.y);
  EXPECT_FLOAT_EQ(title_min.x - read_min.x, plain_min.x - plain_read_min.x);
}

}  // namespace
}  // namespace lumenor
