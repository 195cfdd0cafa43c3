/*
 * Drives the top panel through headless ImGui frames and checks what it draws and what it changes
 * in the app. Each test sets app state, draws a frame, then reads back the rectangles recorded for
 * widget ids or clicks them. Drawn text is not read directly: a widget's width is compared with
 * the measured width of the expected label. Clicks and key presses take the same draw callback, so
 * input reaches the real panel code.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/panels.h"

namespace lumenor {
namespace {

class TopPanelTest : public ::testing::Test {
 protected:
  void frame() { imgui.frame(draw); }
  bool click(std::string_view id) { return imgui.click(id, draw); }
  float probed_width(std::string_view id) const { return imgui.rect(id).second.x - imgui.rect(id).first.x; }

  testing::HeadlessImGui imgui;
  testing::AppFixture fixture;
  // Bound to the app inside fixture, so fixture has to stay declared above it.
  LumenorApp& app = fixture.app;
  std::function<void()> draw = [this] { ui::show_top_panel(app); };
};

TEST_F(TopPanelTest, TheToggleHidesAndShowsTheSidebar) {
  frame();
  ASSERT_TRUE(click("sidebar_toggle"));
  EXPECT_FALSE(app.sidebar.sidebar_visible);
  ASSERT_TRUE(click("sidebar_toggle"));
  EXPECT_TRUE(app.sidebar.sidebar_visible);
}

// The one feed added has index 0, so index 1 selects nothing and reads like no selection at all.
// With both flags set, starred wins over all feeds.
TEST_F(TopPanelTest, WhatTheListShowsIsNamedOnlyWhileTheSidebarIsHidden) {
  fixture.add_feed("Energy");
  app.state.selected_feed = 0;
  frame();
  EXPECT_FALSE(imgui.has("shown_list"));

  const struct {
    bool starred;
    bool all_feeds;
    std::optional<std::uint64_t> selected_feed;
    std::string label;
  } cases[] = {
      {true, false, 0, "\u2B50 Starred"},
      {false, true, 0, "All feeds"},
      {true, true, 0, "\u2B50 Starred"},
      {false, false, 0, "Energy"},
      {false, false, 1, "No feed selected"},
      {false, false, std::nullopt, "No feed selected"},
  };
  app.sidebar.sidebar_visible = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app.list.show_starred = c.starred;
    app.list.show_all_feeds = c.all_feeds;
    app.state.selected_feed = c.selected_feed;
    frame();
    ASSERT_TRUE(imgui.has("shown_list"));
    EXPECT_FLOAT_EQ(probed_width("shown_list"), ImGui::CalcTextSize(c.label.c_str()).x);
  }
}

TEST_F(TopPanelTest, TheStatusLineEndsAtTheRightMargin) {
  app.status = "Fetched 12 articles.";
  frame();
  ASSERT_TRUE(imgui.has("status"));
  EXPECT_FLOAT_EQ(probed_width("status"), ImGui::CalcTextSize(app.status.c_str()).x);
  EXPECT_NEAR(imgui.rect("status").second.x, ImGui::GetIO().DisplaySize.x - 8.0f, 0.5f);
}

TEST_F(TopPanelTest, TheIdentityPopupVerifiesANewNameAndAnEmptiedBoxUnassigns) {
  // Expected width of a framed button: the text plus the horizontal padding on both sides.
  auto button_width = [](const char* text) {
    return ImGui::CalcTextSize(text).x + 2.0f * ImGui::GetStyle().FramePadding.x;
  };
  app.state.notion_assignee = "Ada";
  app.notion.notion_name_input = "Ada";
  frame();
  EXPECT_FLOAT_EQ(probed_width("notion_identity"), button_width("\u25CF Ada"));
  ASSERT_TRUE(click("notion_identity"));
  ASSERT_TRUE(imgui.has("notion:verify"));
  ASSERT_TRUE(click("notion:verify"));
  EXPECT_FALSE(app.notion.notion_checking) << "Verify rests while the box holds the stored name";

  ASSERT_TRUE(click("notion:name"));
  // Wherever the x lands, the box no longer equals the stored Ada, so Verify may start a check.
  imgui.type("x", draw);
  ASSERT_TRUE(click("notion:verify"));
  EXPECT_TRUE(app.notion.notion_checking);
  EXPECT_EQ(app.notion.notion_status, "Checking\u2026");
  EXPECT_TRUE(imgui.has("notion:status"));

  app.notion.notion_checking = false;
  // Spaces alone count as an emptied box: the next frame clears the assignee in memory and in the
  // saved state without a click on Verify.
  app.notion.notion_name_input = "  ";
  frame();
  EXPECT_FALSE(app.state.notion_assignee);
  EXPECT_FALSE(fixture.saved_state().notion_assignee);
  // The label is measured on a frame that began with the name already cleared.
  frame();
  EXPECT_FLOAT_EQ(probed_width("notion_identity"), button_width("\u25CF Add name"));
  EXPECT_TRUE(imgui.has("notion:name")) << "the popup stays open while the user works in it";
  ASSERT_TRUE(click("notion_identity"));
  EXPECT_FALSE(imgui.has("notion:name"));
}

TEST_F(TopPanelTest, EscapeClosesTheIdentityPopupAlsoWhileTheNameBoxIsBeingEdited) {
  constexpr int kEscape = 256;
  frame();
  // The second pass also relies on the first having closed the popup, since a click on the button
  // of an open popup closes it.
  for (bool editing : {false, true}) {
    SCOPED_TRACE(editing ? "editing the name" : "nothing focused");
    ASSERT_TRUE(click("notion_identity"));
    ASSERT_TRUE(imgui.has("notion:name"));
    if (editing) {
      ASSERT_TRUE(click("notion:name"));
    }
    imgui.press(kEscape, draw);
    frame();
    EXPECT_FALSE(imgui.has("notion:name"));
  }
}

}  // namespace
}  // namespace lumenor
