/*
 * Sends key presses to handle_keyboard and checks what they change: focus, page, read and starred
 * marks, the clipboard and the opened link. A press has two parts, an entry in
 * app.list.key_presses and the key's state in ImGui's IO, and the next frame handles the queue in
 * order and empties it. No cards are drawn here, so the tests set the focus themselves, as the
 * card drawer otherwise would.
 */
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/card_sections.h"
#include "ui/panels.h"
#include "ui/sidebar_sections.h"

namespace lumenor {
namespace {

// A selected feed of 45 articles: pages of 20, 20 and 5 cards.
class KeyboardTest : public ::testing::Test {
 protected:
  KeyboardTest() {
    std::vector<EntryView> entries;
    // The second argument falls as i grows, so that an article's number and its place in the list
    // agree: focus(2) relies on card 2 being "a2".
    for (int i = 0; i < 45; ++i) entries.push_back(testing::article("a" + std::to_string(i), 1'000'000 - i));
    entries[3].link = "https://example.org/a3";
    feed = fixture.add_feed("Energy", std::move(entries));
    app.state.selected_feed = feed;
    imgui.frame(draw);
  }

  // The window system's key callback queues the press; the frames carry the key's state.
  void press(int key, bool ctrl = false) {
    // Queued before the frames run, because the handler reads the queue while a frame is drawn.
    queue(key, ctrl);
    imgui.press(key, draw, ctrl);
  }
  void queue(int key, bool ctrl = false) { app.list.key_presses.push_back({key, ctrl}); }

  // What the card drawer reports for the card at `index` of the first page.
  void focus(std::size_t index) {
    // The index is the place on the page that J and K move; the id names the article. Tests of
    // movement set the index alone, while commands on an article are given both.
    app.list.focused_index = index;
    app.list.focused_entry_id = "a" + std::to_string(index);
  }

  testing::HeadlessImGui imgui;
  testing::AppFixture fixture;
  // Members are initialised in the order of declaration, so the fixture exists before this
  // reference binds to it.
  LumenorApp& app = fixture.app;
  FeedIndex feed = 0;
  std::function<void()> draw = [this] { ui::handle_keyboard(app); };
};

TEST(KeyboardShortcuts, TheSettingsListEveryKeyWithControlToo) {
  std::vector<std::string> keys;
  for (auto [key, description] : ui::keyboard_shortcuts()) keys.emplace_back(key);
  for (const char* key : {"J / K", "N / P", "O", "R", "S", "F", "H", "Z", "C", "L", "Ctrl+R", "Ctrl+Z", "Ctrl+C"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
}

TEST_F(KeyboardTest, JAndKMoveTheFocusWithinThePage) {
  // Without a focus, J and K both land on the first card. The ends hold: 19 is the last index of a
  // page of 20, and K at 0 stays at 0.
  const struct {
    std::optional<std::size_t> from;
    int key;
    std::size_t to;
  } cases[] = {
      {std::nullopt, GLFW_KEY_J, 0}, {std::nullopt, GLFW_KEY_K, 0}, {3, GLFW_KEY_J, 4},
      {3, GLFW_KEY_K, 2},            {19, GLFW_KEY_J, 19},          {0, GLFW_KEY_K, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.key == GLFW_KEY_J ? "J" : "K") << " from "
                                      << (c.from ? std::to_string(*c.from) : "none"));
    app.list.focused_index = c.from;
    press(c.key);
    EXPECT_EQ(app.list.focused_index, c.to);
  }
  EXPECT_EQ(app.stored_page(feed), 0u) << "J on the last card does not turn the page";
}

TEST_F(KeyboardTest, JStopsAtTheLastCardOfAShortPage) {
  // Pages count from 0, so this is the third: 45 less 40 leaves five cards, and the last index is
  // 4.
  app.articles.page_by_feed[feed] = 2;
  app.list.focused_index = 4;
  press(GLFW_KEY_J);
  EXPECT_EQ(app.list.focused_index, 4u);
}

TEST_F(KeyboardTest, JAndKInTheSameFrameLeaveTheFocusWhereItWas) {
  app.list.focused_index = 3;
  queue(GLFW_KEY_J);
  queue(GLFW_KEY_K);
  imgui.press_together({GLFW_KEY_J, GLFW_KEY_K}, draw);
  EXPECT_EQ(app.list.focused_index, 3u);
  // At the end of the page the order shows: J is held at 19 and K then gives 18. Handling K first,
  // or letting the two cancel out, would end at 19.
  app.list.focused_index = 19;
  queue(GLFW_KEY_J);
  queue(GLFW_KEY_K);
  imgui.press_together({GLFW_KEY_J, GLFW_KEY_K}, draw);
  EXPECT_EQ(app.list.focused_index, 18u) << "K applies to the index J produced";
}

TEST_F(KeyboardTest, TapsPressedAndReleasedBetweenTwoFramesAreEachHandledInOrder) {
  app.list.focused_index = 3;
  // Three steps down and one up from 3 give 5. The presses are queued without setting any key's
  // state, so the queue alone must be enough.
  for (int key : {GLFW_KEY_J, GLFW_KEY_J, GLFW_KEY_J, GLFW_KEY_K}) queue(key);
  imgui.frame(draw);
  EXPECT_EQ(app.list.focused_index, 5u) << "no key was down when the frame looked";
  EXPECT_TRUE(app.list.key_presses.empty());
  imgui.frame(draw);
  EXPECT_EQ(app.list.focused_index, 5u) << "each press is handled once";
}

TEST_F(KeyboardTest, ControlTurnsPlainKeysOffAndShiftDoesNot) {
  app.list.focused_index = 3;
  press(GLFW_KEY_J, /*ctrl=*/true);
  EXPECT_EQ(app.list.focused_index, 3u);
  ImGui::GetIO().KeyShift = true;
  press(GLFW_KEY_J);
  ImGui::GetIO().KeyShift = false;
  EXPECT_EQ(app.list.focused_index, 4u);
}

TEST_F(KeyboardTest, RAndSToggleTheFocusedArticle) {
  focus(2);
  press(GLFW_KEY_R);
  EXPECT_TRUE(app.state.read_ids.contains("a2"));
  press(GLFW_KEY_S);
  EXPECT_TRUE(app.state.starred_ids.contains("a2"));
  press(GLFW_KEY_R);
  EXPECT_FALSE(app.state.read_ids.contains("a2"));
}

TEST_F(KeyboardTest, CommandsOnTheFocusedArticleDoNothingWithoutOne) {
  std::string copied;
  // The lambda refers to a local and stays in app.clipboard, so nothing may copy after the test's
  // body has ended.
  app.clipboard = [&](const std::string& text) { copied = text; };
  for (int key : {GLFW_KEY_R, GLFW_KEY_S, GLFW_KEY_O, GLFW_KEY_Z}) press(key);
  press(GLFW_KEY_C, /*ctrl=*/true);
  EXPECT_TRUE(app.state.read_ids.empty());
  EXPECT_TRUE(app.state.starred_ids.empty());
  EXPECT_TRUE(copied.empty());
  // The status also keeps its initial text: a command without an article does not report anything.
  EXPECT_EQ(app.status, "Ready.");
}

TEST_F(KeyboardTest, ZTogglesTheFocusedSummaryAndControlZUndoesTheLastReadChangeInstead) {
  focus(5);
  press(GLFW_KEY_Z);
  EXPECT_TRUE(ui::summary_section_open("a5")) << "a section with no memory counts as closed";
  // Marks the article read so that Ctrl+Z has a change to undo.
  press(GLFW_KEY_R);
  press(GLFW_KEY_Z, /*ctrl=*/true);
  EXPECT_FALSE(app.state.read_ids.contains("a5"));
  // Still open, so Ctrl+Z did not act as a plain Z as well.
  EXPECT_TRUE(ui::summary_section_open("a5"));
  press(GLFW_KEY_Z);
  EXPECT_FALSE(ui::summary_section_open("a5"));
}

TEST_F(KeyboardTest, ControlCCopiesTheFocusedArticle) {
  std::string copied;
  app.clipboard = [&](const std::string& text) { copied = text; };
  focus(1);
  press(GLFW_KEY_C, /*ctrl=*/true);
  EXPECT_NE(copied.find("Title a1"), std::string::npos);
  press(GLFW_KEY_C);
  EXPECT_EQ(app.list.focused_index, 1u);
}

TEST_F(KeyboardTest, CCopiesTheFocusedArticlesCitationAndNothingWithoutFocus) {
  std::vector<std::string> copied;
  app.clipboard = [&](const std::string& text) { copied.push_back(text); };
  press(GLFW_KEY_C);
  EXPECT_TRUE(copied.empty());
  focus(2);
  press(GLFW_KEY_C);
  ASSERT_EQ(copied.size(), 1u);
  // The inner braces keep BibTeX styles from lowering the capital letter of the title.
  EXPECT_NE(copied[0].find("title = {{Title} a2}"), std::string::npos) << copied[0];
  EXPECT_NE(copied[0].find("journal = {Energy}"), std::string::npos) << copied[0];
  EXPECT_EQ(app.status, "Copied the citation as BibTeX.");
}

TEST_F(KeyboardTest, ControlCCopiesTheFocusedCardOfTheStarredAndAllFeedsListsWithItsFeed) {
  // The higher value places "p1" before the articles of the first feed, which matches the focused
  // index of 0 below.
  fixture.add_feed("Preprints", {testing::article("p1", 2'000'000)});
  app.state.starred_ids = {"p1"};
  std::string copied;
  app.clipboard = [&](const std::string& text) { copied = text; };
  // "Energy" stays the selected feed in both passes, so the source must come from the article's
  // own feed and not from the selection.
  for (const bool starred : {true, false}) {
    SCOPED_TRACE(starred);
    app.list.show_starred = starred;
    app.list.show_all_feeds = !starred;
    app.list.focused_index = 0;
    app.list.focused_entry_id = "p1";
    // Cleared so that the second pass cannot succeed on what the first one copied.
    copied.clear();
    app.status.clear();
    press(GLFW_KEY_C, /*ctrl=*/true);
    EXPECT_NE(copied.find("**Source:** Preprints\n"), std::string::npos) << copied;
    EXPECT_EQ(app.status, "Copied to clipboard.");
  }
}

TEST_F(KeyboardTest, NAndPTurnPagesAndFAsksForTheSearchBox) {
  focus(4);
  // Three pages have the indices 0 to 2. One N gives 1, two more give 2 and then stay there, and P
  // goes back to 1. Turning the page also drops the focus.
  press(GLFW_KEY_N);
  EXPECT_EQ(app.stored_page(feed), 1u);
  EXPECT_FALSE(app.list.focused_index);
  press(GLFW_KEY_N);
  press(GLFW_KEY_N);
  EXPECT_EQ(app.stored_page(feed), 2u) << "the last page stays";
  press(GLFW_KEY_P);
  EXPECT_EQ(app.stored_page(feed), 1u);
  press(GLFW_KEY_F);
  EXPECT_TRUE(app.list.focus_search);
}

TEST_F(KeyboardTest, HFlipsHideReadAndReturnsTheSelectedFeedToItsFirstPage) {
  // Starts on the last page, an index that a list shortened by hiding read articles might not
  // have.
  app.articles.page_by_feed[feed] = 2;
  focus(1);
  press(GLFW_KEY_H);
  EXPECT_TRUE(app.list.hide_read);
  EXPECT_EQ(app.stored_page(feed), 0u);
  EXPECT_FALSE(app.list.focused_index);
}

TEST_F(KeyboardTest, HOnTheStarredListWithNoFeedSelectedTouchesNoPage) {
  app.state.selected_feed.reset();
  app.list.show_starred = true;
  app.articles.page_by_feed[kStarredListKey] = 1;
  focus(0);
  press(GLFW_KEY_H);
  EXPECT_TRUE(app.list.hide_read);
  EXPECT_FALSE(app.list.focused_index);
  // The whole map is compared: besides the starred list's page staying at 1, no entry for another
  // list may appear, which a lookup with operator[] would be enough to create.
  EXPECT_EQ(app.articles.page_by_feed, (std::map<std::uint64_t, std::uint64_t>{{kStarredListKey, 1}}));
}

TEST_F(KeyboardTest, TypingIntoATextFieldMovesNothing) {
  char text[32] = "";
  auto with_field = [&] {
    // The handler runs before the field is drawn, so it can know of the active field only from an
    // earlier frame. The click below provides that.
    ui::handle_keyboard(app);
    ImGui::Begin("field");
    ImGui::InputText("##note", text, sizeof text);
    ui::probe_item("note");
    ImGui::End();
  };
  app.list.focused_index = 3;
  imgui.frame(with_field);
  ASSERT_TRUE(imgui.click("note", with_field));
  // ImGui takes characters and key states as separate input: this one feeds the field, while the
  // queued press is what the handler must ignore.
  ImGui::GetIO().AddInputCharacter('j');
  queue(GLFW_KEY_J);
  imgui.press(GLFW_KEY_J, with_field);
  EXPECT_STREQ(text, "j");
  EXPECT_EQ(app.list.focused_index, 3u);
}

// A stand-in browser that writes its arguments to a file.
TEST_F(KeyboardTest, OOpensTheFocusedLinkWithTheBrowser) {
  testing::TempDir dir;
  auto opener = dir / "browser";
  auto opened = dir / "opened";
  // The script writes to a temporary name and then renames it, so the file appears under its final
  // name complete. printf repeats its format for each argument, so two arguments would leave
  // "a|b|"; one bar at the end proves that the link was passed alone.
  testing::write_text(opener, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + opened.string() + ".tmp\"\nmv \"" +
                                  opened.string() + ".tmp\" \"" + opened.string() + "\"\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ::setenv("BROWSER", opener.c_str(), 1);
  focus(3);
  // The link is set by hand too, since focus() fills in just the index and the id.
  app.list.focused_entry_link = "https://example.org/a3";
  press(GLFW_KEY_O);
  ::unsetenv("BROWSER");
  // The browser runs as a separate process, so the test polls for its file, for at most about five
  // seconds: 500 waits of 10 ms.
  for (int i = 0; i < 500 && !std::filesystem::exists(opened); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::read_text(opened), "https://example.org/a3|");
}

}  // namespace
}  // namespace lumenor
