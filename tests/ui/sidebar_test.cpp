/*
 * Draws the sidebar alone in headless frames, clicks and types into it, and checks the app's
 * state, its status line, the saved files and the requests to the worker. Fetches leave the
 * sidebar in two ways, and the fixture watches both: a feed index returned by the drawing call is
 * gathered in a list, and jobs the app posts itself wait in a queue. Nothing answers those jobs; a
 * test that needs an answer applies one by hand. After adding feeds directly, a test draws a frame
 * so that their rows exist before it clicks them.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/panels.h"
#include "ui/sidebar_sections.h"

namespace lumenor {
namespace {

using testing::article;

// The sidebar drawn alone, headless, with a worker queue whose requests the test reads.
class Sidebar : public ::testing::Test, protected testing::AppFixture {
 protected:
  Sidebar() : Sidebar(make_channel<JobRequest>()) {
    ImGui::GetIO().DisplaySize = ImVec2(1280, 1600);  // room for an open section below the feeds
    draw();
  }

  void draw() {
    imgui.frame([this] { draw_sidebar(); });
  }
  bool click(std::string_view id) { return imgui.click(id, [this] { draw_sidebar(); }); }
  // A form's grid settles its column widths in its second frame.
  bool open_form(std::string_view id) {
    // The extra frame is drawn whether or not the click landed; the caller gets the click's own
    // result.
    bool clicked = click(id);
    draw();
    return clicked;
  }
  void type(std::string_view text) { imgui.type(text, [this] { draw_sidebar(); }); }
  void click_and_type(std::string_view field, std::string_view text) {
    // A failed assertion leaves only this helper, and the calling test goes on to its next line.
    ASSERT_TRUE(click(field)) << field;
    type(text);
  }

  // A selectable drawn selected and not hovered is filled in the header colour.
  bool highlighted(std::string_view id) const { return drawn_in(id, ImGui::GetColorU32(ImGuiCol_Header)); }

  // Something inside the widget's rectangle is drawn in that colour.
  bool drawn_in(std::string_view id, ImU32 color) const {
    // The edges count as inside, since the corners of a filled row lie exactly on its rectangle.
    // One vertex of the colour is enough.
    const auto [min, max] = imgui.rect(id);
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
        const bool inside = vertex.pos.x >= min.x && vertex.pos.x <= max.x && vertex.pos.y >= min.y && vertex.pos.y <= max.y;
        if (inside && vertex.col == color) return true;
      }
    }
    return false;
  }

  // Empties the queue as it counts, so a second call sees only what was posted after the first.
  // Requests of every kind are counted, which makes an expected 0 or 1 also say that nothing else
  // was posted.
  std::size_t posted_fetches() {
    std::size_t count = 0;
    while (requests_.try_receive()) ++count;
    return count;
  }

  testing::HeadlessImGui imgui;
  // Every feed index the sidebar asked the frame to fetch.
  std::vector<FeedIndex> fetch_requests;
  Receiver<JobRequest> requests_;

 private:
  // The app's base is constructed before the members and needs the sending end, while the
  // receiving end becomes a member. Making the channel in the public constructor and passing it
  // here lets both be taken from the same pair.
  explicit Sidebar(std::pair<JobSender, Receiver<JobRequest>> channel)
      : AppFixture({std::move(channel.first), ResponseReceiver{}}), requests_(std::move(channel.second)) {}

  void draw_sidebar() {
    // Runs in each drawn frame, so the list grows over the whole test and is not reset between
    // clicks.
    if (auto feed = ui::show_sidebar(app)) fetch_requests.push_back(*feed);
  }
};

TEST_F(Sidebar, ClickingAnUnloadedFeedAsksForItsFetchAndALoadedOneDoesNot) {
  add_feed("loaded", {article("a")});
  add_feed("unloaded");
  draw();
  ASSERT_TRUE(click("feed:1"));
  EXPECT_EQ(app.state.selected_feed, 1u);
  EXPECT_EQ(fetch_requests, std::vector<FeedIndex>{1});

  // The list still holds the 1 from the click before; a fetch of feed 0 would have added a second
  // entry.
  ASSERT_TRUE(click("feed:0"));
  EXPECT_EQ(app.state.selected_feed, 0u);
  EXPECT_EQ(fetch_requests, std::vector<FeedIndex>{1}) << "a loaded feed is only recounted";
  EXPECT_EQ(saved_state().selected_feed, 0u);
}

// Goes through the ways a first press can end: a click elsewhere, a key, and the second press that
// removes the feed. Each cancelled round is followed by a new first press, which must arm again.
TEST_F(Sidebar, RemovingAFeedTakesTwoPressesAndAnyOtherActionCancelsTheFirst) {
  add_feed("a", {article("x")});
  add_feed("b");
  app.state.selected_feed = 0;
  draw();
  ASSERT_TRUE(click("remove_feed"));
  EXPECT_EQ(app.state.feeds.size(), 2u) << "one press only arms";
  EXPECT_TRUE(app.sidebar.remove_feed_armed);
  EXPECT_EQ(app.status, "Click again to remove \"a\" and its topics.");

  ASSERT_TRUE(click("\u2B50 Starred"));
  EXPECT_FALSE(app.sidebar.remove_feed_armed) << "a click elsewhere cancels";
  EXPECT_EQ(app.status, "") << "and its request to click again goes";
  // Leaves the starred list again, because "Remove" does nothing while it is shown.
  ASSERT_TRUE(click("\u2B50 Starred"));
  ASSERT_TRUE(click("remove_feed"));
  imgui.press('J', [this] { ui::show_sidebar(app); });
  EXPECT_FALSE(app.sidebar.remove_feed_armed) << "so does a key";
  EXPECT_EQ(app.state.feeds.size(), 2u);

  ASSERT_TRUE(click("remove_feed"));
  ASSERT_TRUE(click("remove_feed"));
  ASSERT_EQ(app.state.feeds.size(), 1u);
  EXPECT_EQ(app.state.feeds[0].name, "b");
  EXPECT_FALSE(app.sidebar.remove_feed_armed);
  EXPECT_EQ(app.status, "Removed feed \"a\".");
}

// The starred and All feeds lists show no one feed: none is highlighted, and
// "Remove" has nothing to remove.
TEST_F(Sidebar, BesideTheStarredAndAllFeedsListsNoFeedIsHighlightedOrRemoved) {
  add_feed("a", {article("x")});
  add_feed("b", {article("y")});
  app.state.selected_feed = 0;
  // The "all:0" row is drawn only beneath an expanded feed.
  app.sidebar.expanded_feeds = {0};
  draw();
  EXPECT_TRUE(highlighted("feed:0"));
  EXPECT_TRUE(highlighted("all:0"));
  for (const char* list : {"All feeds", "\u2B50 Starred"}) {
    SCOPED_TRACE(list);
    ASSERT_TRUE(click(list));
    // The click leaves the mouse on the entry, which would then be filled in the hover colour and
    // not in the header colour that highlighted() looks for.
    ImGui::GetIO().MousePos = ImVec2(-100, -100);
    draw();
    EXPECT_TRUE(highlighted(list));
    EXPECT_FALSE(highlighted("feed:0"));
    EXPECT_FALSE(highlighted("all:0"));
    ASSERT_TRUE(click("remove_feed"));
    ASSERT_TRUE(click("remove_feed"));
    EXPECT_EQ(app.state.feeds.size(), 2u);
    EXPECT_FALSE(app.sidebar.remove_feed_armed);
    // The same two presses made on the app directly, so the rule is shown to hold there and not
    // only in the button.
    app.press_remove_feed();
    app.press_remove_feed();
    EXPECT_EQ(app.state.feeds.size(), 2u) << "nor through the operation";
  }
}

// The number counts the extra URLs without the main one: two extras give "(+2)", and none gives
// the bare name.
TEST(SidebarLabels, AFeedWithExtraUrlsIsListedWithTheirNumber) {
  EXPECT_EQ(ui::sidebar::feed_label(FeedConfig{"Nature", "u", {"x", "y"}, {}}), "Nature (+2)");
  EXPECT_EQ(ui::sidebar::feed_label(FeedConfig{"Nature", "u", {}, {}}), "Nature");
}

TEST_F(Sidebar, TopicsAreAddedEditedAndRemovedThroughTheirForms) {
  add_feed("f", {article("battery-1"), article("battery-2")});
  // One of the two matching articles is read, which gives the topic the counts (2, 1) below.
  app.state.read_ids.insert("battery-2");
  draw();
  // Expands the feed, as the button for a new topic is drawn among its topics.
  ASSERT_TRUE(click("toggle:0"));
  ASSERT_TRUE(open_form("add_topic:0"));
  ASSERT_TRUE(imgui.has("topic_form:add"));
  click_and_type("topic_form:label", "Energy");
  click_and_type("topic_form:expression", "battery");
  ASSERT_TRUE(click("topic_form:add"));
  EXPECT_EQ(app.state.feeds[0].topics, (std::vector<TopicRule>{{"Energy", {"battery"}}}));
  EXPECT_EQ(app.status, "Topic \"Energy\" added.");
  EXPECT_EQ(app.articles.topic_counts.at({0, "Energy"}), (std::pair<std::size_t, std::size_t>(2, 1)));
  EXPECT_TRUE(imgui.has("topic:0:Energy") && imgui.has("topic_count:0:Energy"));

  ASSERT_TRUE(click("topic:0:Energy"));
  EXPECT_EQ(app.list.selected_topic, "Energy");
  ASSERT_TRUE(open_form("topic_edit:0:Energy"));
  EXPECT_EQ(app.sidebar.topic_label_input, "Energy");
  // The form opens with the present label and typing adds to its end, so "Energy" becomes
  // "EnergyX".
  click_and_type("topic_edit:label", "X");
  ASSERT_TRUE(click("topic_edit:save"));
  EXPECT_EQ(app.state.feeds[0].topics[0].label, "EnergyX");
  // The selection is held by label, so it has to follow the rename; otherwise it would name a
  // topic that no longer exists.
  EXPECT_EQ(app.list.selected_topic, "EnergyX");
  EXPECT_EQ(app.status, "Topic \"EnergyX\" updated.");

  ASSERT_TRUE(click("topic_remove:0:EnergyX"));
  EXPECT_TRUE(app.state.feeds[0].topics.empty());
  EXPECT_FALSE(app.list.selected_topic);
  EXPECT_EQ(app.status, "Topic \"EnergyX\" removed.");
  EXPECT_FALSE(imgui.has("topic:0:EnergyX"));
}

TEST_F(Sidebar, TheFeedEditFormRenamesAndItsSaveWaitsForBothFields) {
  add_feed("one", {article("a")});
  draw();
  ASSERT_TRUE(open_form("edit_feed:0"));
  EXPECT_FALSE(imgui.has("feed:0")) << "the form replaces the row";
  click_and_type("feed_edit:name", "2");
  // Blank but not empty: a URL of spaces alone must disable Save as well.
  app.sidebar.edit_feed_url = "  ";
  ASSERT_TRUE(click("feed_edit:save"));
  EXPECT_EQ(app.sidebar.editing_feed, 0u) << "Save is disabled while the URL is blank";

  // The URL goes back to what it was, so saving changes only the name and no fetch is posted.
  app.sidebar.edit_feed_url = app.state.feeds[0].url;
  ASSERT_TRUE(click("feed_edit:save"));
  EXPECT_EQ(app.state.feeds[0].name, "one2");
  EXPECT_EQ(app.status, "Renamed to \"one2\".");
  EXPECT_EQ(posted_fetches(), 0u);
  EXPECT_TRUE(imgui.has("feed:0"));
}

TEST_F(Sidebar, TheHiddenSidebarIsAStripWhoseStarKeepsTheTopic) {
  add_feed("f", {article("a")});
  app.state.selected_feed = 0;
  app.list.selected_topic = "T";
  draw();
  // ImGui keeps a window object from frame to frame, so this one pointer reads the new width after
  // each change.
  const ImGuiWindow* window = ImGui::FindWindowByName("##sidebar");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->Size.x, 260.0f);

  app.sidebar.sidebar_visible = false;
  draw();
  EXPECT_EQ(window->Size.x, 42.0f);
  EXPECT_FALSE(imgui.has("feed:0"));
  // The strip's star leaves the selected topic as it is, while the starred entry of the full
  // sidebar, clicked further down, clears it.
  ASSERT_TRUE(click("strip_starred"));
  EXPECT_TRUE(app.list.show_starred);
  EXPECT_EQ(app.list.selected_topic, "T");
  ASSERT_TRUE(click("strip_refresh"));
  EXPECT_EQ(posted_fetches(), 1u);

  app.sidebar.sidebar_visible = true;
  draw();
  EXPECT_EQ(window->Size.x, 260.0f) << "the full width comes back";
  ASSERT_TRUE(click("\u2B50 Starred"));
  EXPECT_FALSE(app.list.show_starred);
  EXPECT_FALSE(app.list.selected_topic) << "the full sidebar's starred entry leaves the topic";
}

TEST_F(Sidebar, SettingsChangeThemeAndDarkModeAndRebuildTheCacheOnTheSecondClick) {
  add_feed("f", {article("a")});
  draw();
  EXPECT_FALSE(imgui.has("theme:Rose")) << "sections start collapsed";
  ASSERT_TRUE(click("\u2699 Settings"));
  ASSERT_TRUE(click("theme:Rose"));
  EXPECT_EQ(app.state.color_theme, ColorTheme::Rose);
  EXPECT_EQ(app.status, "Theme: Rose.");
  EXPECT_EQ(saved_state().color_theme, ColorTheme::Rose);
  ASSERT_TRUE(click("dark_mode"));
  EXPECT_FALSE(app.state.dark_mode);
  EXPECT_EQ(app.status, "Light mode on.");

  // The first press only asks, and Cancel takes the question back with the cache untouched. It
  // then takes two new presses to empty the feed views and post the one fetch counted below.
  ASSERT_TRUE(click("clear_cache"));
  EXPECT_EQ(app.status, "Click again to confirm clearing the feed cache.");
  EXPECT_EQ(app.articles.feed_views.size(), 1u);
  ASSERT_TRUE(click("clear_cache:cancel"));
  EXPECT_EQ(app.status, "Cancelled.");
  EXPECT_FALSE(imgui.has("clear_cache:cancel"));
  ASSERT_TRUE(click("clear_cache"));
  ASSERT_TRUE(click("clear_cache"));
  EXPECT_TRUE(app.articles.feed_views.empty());
  EXPECT_EQ(posted_fetches(), 1u);

  // Moved away from 1 so that the reset has something to undo.
  app.sidebar.ui_scale = 1.5f;
  draw();
  ASSERT_TRUE(click("font_size:reset"));
  EXPECT_EQ(app.sidebar.ui_scale, 1.0f);
}

// Follows a token from the text box into the app and its file, and out again. The box is checked
// through ImGui's own password font, as the typed text cannot be read from the picture.
TEST_F(Sidebar, TheCompanionTokenIsTypedIntoAMaskedBoxAndShownOnlyByItsLastCharacters) {
  const std::string token = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
  ASSERT_TRUE(click("\u2699 Settings"));
  EXPECT_FALSE(imgui.has("companion_token:forget")) << "nothing to forget yet";
  click_and_type("companion_token:input", token);
  // ImGui draws a password box's text with a font of stars only, made as the box is drawn.
  GImGui->InputTextPasswordFont.FallbackGlyph = nullptr;
  draw();
  EXPECT_NE(GImGui->InputTextPasswordFont.FallbackGlyph, nullptr) << "typed characters are drawn as stars";
  ASSERT_TRUE(click("companion_token:save"));
  EXPECT_EQ(app.companion_access.token, token);
  EXPECT_EQ(app.companion_access.token_status, "Companion token saved.");
  // The file holds the token with a line end added, while the app keeps it without.
  EXPECT_EQ(testing::read_text(dir / "companion_token"), token + "\n");
  // The queue may hold other kinds of request; those that carry the token must carry it unchanged.
  while (auto request = requests_.try_receive()) {
    if (auto* set = std::get_if<job::SetCompanionToken>(&*request)) {
      EXPECT_EQ(set->token, token);
    }
  }
  ASSERT_TRUE(click("companion_token:forget"));
  EXPECT_EQ(app.companion_access.token, "");
  // Forgetting removes the file itself and does not leave an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir / "companion_token"));
}

// Moves the mouse by hand, because click() presses and lets go in one call and has no state in
// between to look at.
TEST_F(Sidebar, TheFontSizeSliderChangesTheScaleWhenLetGoNotWhileDragged) {
  ASSERT_TRUE(click("\u2699 Settings"));
  const auto [min, max] = imgui.rect("font_size");
  ASSERT_LT(min.x, max.x);
  const float y = (min.y + max.y) / 2;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(min.x + 4, y);
  // A frame with the mouse over the slider comes before the press, since ImGui takes a press only
  // on an item it already sees as hovered.
  draw();
  io.MouseDown[0] = true;
  draw();
  const float pressed = app.sidebar.ui_scale;
  // Moves 20 pixels a frame and stops 4 short of the right end, so the mouse is still on the
  // slider when it is let go.
  for (float x = min.x + 20; x < max.x - 4; x += 20) {
    io.MousePos = ImVec2(x, y);
    draw();
    EXPECT_EQ(app.sidebar.ui_scale, pressed) << "the fonts stay while the slider is dragged";
  }
  io.MouseDown[0] = false;
  draw();
  EXPECT_GT(app.sidebar.ui_scale, pressed) << "let go near the right end";
}

TEST_F(Sidebar, AFailedFeedIsMarkedInRedWhereItsCountWouldBeGrey) {
  add_feed("Broken");
  add_feed("Empty");
  // The last argument is the server's answer, which the tooltip repeats word for word in place of
  // the failure's own message.
  app.apply_response(answer::FeedFetched{Failure::of("non-200 response"), {}, 0, false, feed_urls(app.state.feeds[0]),
                                         {}, {}, {}, false, "429 Too Many Requests"});
  draw();
  const ImU32 red = ImGui::ColorConvertFloat4ToU32(ui::to_imvec4(ui::kFailureRed));
  const ImU32 grey = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  EXPECT_TRUE(drawn_in("unread:0", red));
  EXPECT_FALSE(drawn_in("unread:0", grey)) << "not a grey (0)";
  EXPECT_TRUE(drawn_in("unread:1", grey));
  EXPECT_FALSE(drawn_in("unread:1", red));
  EXPECT_EQ(app.feed_status_tooltip(0), "Last fetched: never\nLast answer: 429 Too Many Requests");

  // The next answer that succeeds takes the mark away.
  app.apply_response(answer::FeedFetched{FeedView{"Broken", std::nullopt, {}}, {}, 0, false,
                                         feed_urls(app.state.feeds[0]), {}, {}, {}, false});
  draw();
  EXPECT_TRUE(drawn_in("unread:0", grey));
}

TEST_F(Sidebar, AddFeedAndManageUrlsWorkThroughTheirFields) {
  // Opened once with no feed to show the hint, then closed again before the form for a new feed is
  // used.
  ASSERT_TRUE(click("\U0001F517 Manage URLs"));
  EXPECT_FALSE(imgui.has("Add URL")) << "only the hint while no feed is selected";
  ASSERT_TRUE(click("\U0001F517 Manage URLs"));

  ASSERT_TRUE(click("\u2795 Add Feed"));
  click_and_type("add_feed:name", "Nature");
  click_and_type("add_feed:url", "https://nature.example/rss");
  ASSERT_TRUE(click("add_feed:add"));
  ASSERT_EQ(app.state.feeds.size(), 1u);
  EXPECT_EQ(app.state.selected_feed, 0u);
  EXPECT_EQ(posted_fetches(), 1u);

  ASSERT_TRUE(click("\u2795 Add Feed"));
  ASSERT_TRUE(click("\U0001F517 Manage URLs"));
  // The spaces around the URL must be gone from the stored one.
  click_and_type("manage_urls:url", " https://nature.example/extra ");
  ASSERT_TRUE(click("Add URL"));
  EXPECT_EQ(app.state.feeds[0].extra_urls, std::vector<std::string>{"https://nature.example/extra"});
  EXPECT_EQ(app.status, "Added URL to \"Nature\". Refreshing\u2026");
  ASSERT_TRUE(click("manage_urls:remove:0"));
  EXPECT_TRUE(app.state.feeds[0].extra_urls.empty());
  // The fetch of the one URL left, posted when the feed was added, is still
  // unanswered: it is not asked again.
  EXPECT_EQ(posted_fetches(), 1u);
}

TEST_F(Sidebar, TheSyncSectionOffersTheDeviceFormUntilANotionNameIsSet) {
  app.state.device_id = "device-1";
  app.state.recent_peer_ids = {"peer-a"};
  draw();
  ASSERT_TRUE(click("\U0001F504 Sync"));
  EXPECT_FALSE(imgui.has("sync:sync"));
  // Without a peer ID the button only asks for one.
  ASSERT_TRUE(click("sync:pull"));
  EXPECT_EQ(app.sync.sync_status, "Enter a peer device ID to pull from.");
  ASSERT_TRUE(click("sync:peer_combo"));
  // The list of a combo box is a popup, which needs a frame of its own before an entry can be
  // clicked.
  draw();
  ASSERT_TRUE(click("sync:peer:peer-a"));
  EXPECT_EQ(app.sync.peer_id_input, "peer-a");
  ASSERT_TRUE(click("sync:push"));
  EXPECT_EQ(app.sync.sync_status, "Pushing\u2026");

  // Setting the name is enough to swap the forms: the next frame has no push button and offers a
  // single sync, which begins by pulling.
  app.state.notion_assignee = "Ada";
  draw();
  EXPECT_FALSE(imgui.has("sync:push"));
  ASSERT_TRUE(click("sync:sync"));
  EXPECT_TRUE(app.sync.auto_pull_running);
  EXPECT_EQ(app.sync.sync_status, "Pulling\u2026");
}

TEST(SidebarSync, TheStatusIsRedOnFailureAndGreenOnSuccess) {
  using ui::Rgb;
  // No value means that the text has no colour of its own, as for work still under way.
  const std::pair<const char*, std::optional<Rgb>> cases[] = {
      {"Pull failed: timeout", Rgb{220, 60, 60}},
      {"Push OK \u2713", Rgb{60, 180, 60}},
      {"Pulling\u2026", std::nullopt},
  };
  for (const auto& [status, colour] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ui::sidebar::sync_status_rgb(status), colour);
  }
}

TEST_F(Sidebar, TheAnalysisPromptButtonOpensTheEditorOnAFreshRead) {
  // Old text from an earlier opening; it must be gone as soon as the editor opens, before the
  // fresh read is answered.
  app.prompt.prompt_text = "stale";
  draw();
  ASSERT_TRUE(click("\u270F\uFE0F Analysis Prompt\u2026"));
  EXPECT_TRUE(app.prompt.prompt_editor_open);
  EXPECT_TRUE(app.prompt.prompt_text.empty());
}

}  // namespace
}  // namespace lumenor
