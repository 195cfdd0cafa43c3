// Whole frames headless with the real fonts, at the window sizes and
// interface scales a user meets: nothing the user needs is out of reach.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <map>
#include <memory>
#include <utility>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/fonts.h"
#include "ui/mod.h"
#include "ui/theme.h"

namespace lumenor {
namespace {

using testing::article;

// Building the fonts takes a second or more: each scale is built once and
// lent to every test that draws at it.
ImFontAtlas* fonts_for(float scale) {
  // Static, so the atlases outlive the context of any single test. The key is compared exactly,
  // which works because the scales are passed as the same literals.
  static std::map<float, std::unique_ptr<ImFontAtlas>> built;
  // The first request for a scale inserts an empty pointer, which is what the check below looks
  // for. Holding a reference means that the new atlas is stored in the map directly.
  std::unique_ptr<ImFontAtlas>& atlas = built[scale];
  if (!atlas) {
    atlas = std::make_unique<ImFontAtlas>();
    // build_fonts fills the atlas of the current context, so the new one takes its place for the
    // build and the context's own is put back afterwards.
    ImFontAtlas* own = std::exchange(ImGui::GetIO().Fonts, atlas.get());
    ui::build_fonts(scale);
    ImGui::GetIO().Fonts = own;
  }
  return atlas.get();
}

// Draws the whole interface at a chosen size and scale and measures where the widgets ended up.
// window() must be called before any measurement, since rectangles and windows exist only after
// they have been drawn.
class Layout : public ::testing::Test {
 protected:
  // The context frees only the atlas it made.
  ~Layout() override { ImGui::GetIO().Fonts = own_fonts_; }

  // A window of this size whose fonts and interface scale match, as the program builds them.
  void window(float width, float height, float scale) {
    ImGui::GetIO().DisplaySize = ImVec2(width, height);
    // Set before the frames, since ImGui takes its font from the atlas when a frame begins.
    ImGui::GetIO().Fonts = fonts_for(scale);
    app.sidebar.ui_scale = scale;
    // Marks the scale as chosen, so that the window's height does not replace it.
    app.sidebar.ui_scale_set = true;
    // Some sizes are known only once the contents have been drawn, so the second frame lays out
    // with what the first one measured.
    frame();
    frame();
  }
  void frame() {
    imgui.frame([this] { ui::update(app); });
  }
  bool click(std::string_view id) {
    return imgui.click(id, [this] { ui::update(app); });
  }
  // A rectangle is a pair of corners in screen pixels, upper left and then lower right.
  float left(std::string_view id) const { return imgui.rect(id).first.x; }
  float right(std::string_view id) const { return imgui.rect(id).second.x; }
  static float window_right(const char* name) {
    // This is null until a window of that name has been drawn, so a frame must come first.
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window->Pos.x + window->Size.x;
  }
  static float sidebar_width() { return ImGui::FindWindowByName("##sidebar")->Size.x; }
  void drag_sidebar_edge(std::initializer_list<float> steps);

  testing::HeadlessImGui imgui;
  // Declared after imgui so that the context exists when its atlas is noted. The destructor's body
  // puts it back before imgui is destroyed, so the context does not free an atlas that belongs to
  // fonts_for.
  ImFontAtlas* own_fonts_ = ImGui::GetIO().Fonts;
  testing::AppFixture fixture;
  LumenorApp& app = fixture.app;
};

TEST_F(Layout, TheToolbarWrapsInsteadOfLeavingControlsBeyondTheRightEdge) {
  // The width that counts is the one divided by the scale: 600 at 0.75 leaves room for 800
  // unscaled pixels, but 1280 at 1.8 for about 711, which makes the larger window the tighter one.
  const struct {
    float width, height, scale;
  } windows[] = {{600, 400, 0.75f}, {1280, 800, 1.8f}, {1280, 800, 1.0f}};
  for (const auto& w : windows) {
    SCOPED_TRACE(::testing::Message() << w.width << "x" << w.height << " at " << w.scale);
    window(w.width, w.height, w.scale);
    const float edge = window_right("##central_panel");
    for (const char* id : {"search", "sort_mode", "Hide read", "conf", "All read", "All unread"}) {
      ASSERT_TRUE(imgui.has(id)) << id;
      EXPECT_LE(right(id), edge) << id;
      // The panel's left edge is its right edge less its width; a control pushed out on that side
      // would be just as unreachable.
      EXPECT_GE(left(id), edge - ImGui::FindWindowByName("##central_panel")->Size.x) << id;
    }
  }
}

TEST_F(Layout, TheSortBoxIsWideEnoughForItsWidestChoice) {
  for (float scale : {0.75f, 1.0f, 1.8f}) {
    SCOPED_TRACE(scale);
    window(1280, 800, scale);
    // The arrow button is as wide as a frame is high, and the text has padding on both sides. A
    // box of 100 with a frame height of 20 and padding of 4 leaves 72 for the label.
    const float text_room = right("sort_mode") - left("sort_mode") - ImGui::GetFrameHeight() -
                            2.0f * ImGui::GetStyle().FramePadding.x;
    for (std::string_view label : kSortModeLabels) {
      EXPECT_GE(text_room, ImGui::CalcTextSize(label.data(), label.data() + label.size()).x) << label;
    }
  }
}

TEST_F(Layout, TheListLabelOfTheTopBarGivesWayToTheIdentityButton) {
  // A name far wider than the window, so the label has to be cut to stay clear of the button.
  fixture.add_feed(std::string(200, 'N'));
  app.state.selected_feed = 0;
  app.sidebar.sidebar_visible = false;
  window(600, 400, 0.75f);
  ASSERT_TRUE(imgui.has("shown_list"));
  EXPECT_LE(right("shown_list"), left("notion_identity"));
}

TEST_F(Layout, TheFeedToggleIsDrawnAtTextSizeInTheTextColour) {
  fixture.add_feed("Energy");
  window(1280, 800, 1.0f);
  const auto [min, max] = imgui.rect("toggle:0");
  EXPECT_GE(max.y - min.y, ImGui::GetFrameHeight());
  bool text_coloured = false;
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  // ImGui gives each corner of a glyph the text's colour, so a vertex of that colour inside the
  // toggle's rectangle shows that something was drawn there in it. The draw data stays valid until
  // the next frame begins.
  const ImDrawData* data = ImGui::GetDrawData();
  for (int list = 0; list < data->CmdListsCount; ++list) {
    for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
      const bool inside = vertex.pos.x >= min.x && vertex.pos.x <= max.x && vertex.pos.y >= min.y && vertex.pos.y <= max.y;
      text_coloured = text_coloured || (inside && vertex.col == text_colour);
    }
  }
  EXPECT_TRUE(text_coloured);
}

TEST_F(Layout, TheSidebarFollowsTheScaleAndNeverTakesMoreThanHalfTheWindow) {
  // 260 times 1.8 is 468, which is under half of 1280, so the full scaled width is used.
  window(1280, 800, 1.8f);
  EXPECT_NEAR(sidebar_width(), 260.0f * 1.8f, 1.0f);
  window(1280, 800, 1.0f);
  EXPECT_NEAR(sidebar_width(), 260.0f, 1.0f) << "back to its width after Reset";
  // The same 468 is more than half of 600, so the sidebar is held to 300.
  window(600, 400, 1.8f);
  EXPECT_LE(sidebar_width(), 300.0f);
  // The limit must not stick: 260 times 0.75 is 195, and the sidebar goes back to that instead of
  // keeping the narrower window's 300.
  window(600, 400, 0.75f);
  EXPECT_NEAR(sidebar_width(), 260.0f * 0.75f, 1.0f);
}

// Presses the mouse on the sidebar's right edge, moves it by each step in
// turn, one frame each, and lets go.
void Layout::drag_sidebar_edge(std::initializer_list<float> steps) {
  ImGuiIO& io = ImGui::GetIO();
  // As the window system's layer says: edges resize only where the cursor can show it.
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  io.ConfigWindowsResizeFromEdges = true;
  const float y = io.DisplaySize.y / 2.0f;
  // One pixel inside the edge, where ImGui takes hold of the border.
  float x = sidebar_width() - 1.0f;
  io.MousePos = ImVec2(x, y);
  // The pointer rests on the edge for a frame before the button goes down, so that the press lands
  // on a border already hovered.
  frame();
  io.MouseDown[0] = true;
  frame();
  for (float step : steps) {
    x += step;
    io.MousePos = ImVec2(x, y);
    frame();
  }
  // The first frame afterwards sees the release, and the second draws with the width that came of
  // it.
  io.MouseDown[0] = false;
  frame();
  frame();
}

TEST_F(Layout, DraggingTheSidebarEdgeMovesItByTheDragBothWays) {
  window(1280, 800, 1.0f);
  ASSERT_NEAR(sidebar_width(), 260.0f, 1.0f);
  // Small drags must count in full, even one of a single pixel. Together they add 9 and bring the
  // width from 260 to 269.
  for (float step : {3.0f, 1.0f, 5.0f}) {
    SCOPED_TRACE(step);
    const float before = sidebar_width();
    drag_sidebar_edge({step});
    EXPECT_NEAR(sidebar_width(), before + step, 1.0f);
  }
  // Two steps of 40 take 269 to 349, and two of -30 bring it back to 289. The last drag would
  // reach 89 and is stopped at 240.
  drag_sidebar_edge({40.0f, 40.0f});
  EXPECT_NEAR(sidebar_width(), 349.0f, 1.0f);
  drag_sidebar_edge({-30.0f, -30.0f});
  EXPECT_NEAR(sidebar_width(), 289.0f, 1.0f) << "narrowed again";
  drag_sidebar_edge({-200.0f});
  EXPECT_NEAR(sidebar_width(), 240.0f, 1.0f) << "not below its least width";
  // One more frame shows that the width does not spring back once the drag is over.
  frame();
  EXPECT_NEAR(sidebar_width(), 240.0f, 1.0f);
}

TEST_F(Layout, TheSidebarWidthAndTheFontSizeComeBackAfterARestart) {
  window(1280, 800, 1.0f);
  // 260 and two steps of 20 give 300, at a scale of 1.
  drag_sidebar_edge({20.0f, 20.0f});
  ASSERT_NEAR(sidebar_width(), 300.0f, 1.0f);
  ASSERT_TRUE(fixture.saved_state().sidebar_width.has_value()) << "saved once the mouse let go";
  EXPECT_NEAR(*fixture.saved_state().sidebar_width, 300.0f, 1.0f);
  app.set_ui_scale(0.75f);
  EXPECT_EQ(fixture.saved_state().ui_scale, 0.75f);

  // A second app built from the saved state stands for the restart. The ImGui context is still the
  // old one and already has a sidebar, so the app must apply the saved width itself.
  LumenorApp restarted(LoadedState{fixture.saved_state(), fixture.dir / "state.json"},
                       LoadedCache{fixture.dir / "feeds_cache.json", {}, {}, {}});
  EXPECT_EQ(restarted.sidebar.ui_scale, 0.75f);
  EXPECT_TRUE(restarted.sidebar.ui_scale_set) << "the window's height does not replace it";
  ImGui::GetIO().Fonts = fonts_for(0.75f);
  imgui.frame([&] { ui::update(restarted); });
  imgui.frame([&] { ui::update(restarted); });
  // The saved width is independent of the scale: 300 becomes 225 at 0.75. At a scale of 1 the two
  // could not be told apart.
  EXPECT_NEAR(sidebar_width(), 300.0f * 0.75f, 1.0f);
}

// The window of the tooltip shown in the last frame, if any.
const ImGuiWindow* shown_tooltip() {
  // ImGui keeps a tooltip's window in its list after it has gone, so the flag alone is not enough;
  // Active tells whether the last frame drew it.
  for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if ((window->Flags & ImGuiWindowFlags_Tooltip) != 0 && window->Active) return window;
  }
  return nullptr;
}

TEST_F(Layout, AtTheLeastWindowSizeLongTextsAreCutAndEveryControlStaysInReach) {
  const std::string topic = "Batteries and solar cells of the coming decades";
  fixture.add_feed("Journal of Energy Storage Materials and Their Applications", {article("a1")});
  app.state.feeds[0].topics = {TopicRule{topic, {"battery"}}};
  app.sidebar.expanded_feeds = {0};
  app.state.selected_feed = 0;
  app.status = "Imported 30 feed(s) from /home/researcher/Downloads/subscriptions-2026-12-18.opml; 0 already subscribed.";
  // The long texts are in place before the first frame, so the measurements below show them
  // already cut.
  window(600, 400, 0.75f);

  // The status line ends at the window's edge and starts after the identity button, which starts after the heading.
  EXPECT_LE(right("status"), 600.0f);
  EXPECT_GE(left("status"), right("notion_identity"));
  EXPECT_GE(left("notion_identity"), right("sidebar_toggle") + 50.0f) << "room for the heading";
  // Nothing is hovered yet, which makes the tooltip found below the result of moving the mouse.
  EXPECT_EQ(shown_tooltip(), nullptr);
  const auto [status_min, status_max] = imgui.rect("status");
  ImGui::GetIO().MousePos = ImVec2((status_min.x + status_max.x) / 2, (status_min.y + status_max.y) / 2);
  // Two frames again: a tooltip's size is known only after its contents have been drawn once.
  frame();
  frame();
  EXPECT_NE(shown_tooltip(), nullptr) << "the whole status in a tooltip";
  // A status wider than the window wraps inside it.
  app.status = "Rate Limited Review Letters of the Society for Applied Photonics With A Long Name is not fetched before "
               "2027-01-04 01:15 UTC: its server asked to wait.";
  frame();
  frame();
  const ImGuiWindow* status_tooltip = shown_tooltip();
  ASSERT_NE(status_tooltip, nullptr);
  EXPECT_GE(status_tooltip->Pos.x, 0.0f);
  EXPECT_LE(status_tooltip->Pos.x + status_tooltip->Size.x, 600.0f);

  // The feed's name gives way to its count and its edit button, and its tooltip names it whole.
  EXPECT_LE(right("feed:0"), left("unread:0"));
  EXPECT_LE(right("edit_feed:0"), sidebar_width());
  // Moves the mouse to the middle of the widget and returns its tooltip, or null if there is none.
  // The widget must have been drawn in an earlier frame, since its rectangle is looked up before
  // the move.
  auto hover = [&](const std::string& id) {
    const auto [min, max] = imgui.rect(id);
    ImGui::GetIO().MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    frame();
    frame();
    return shown_tooltip();
  };
  const ImGuiWindow* tooltip = hover("feed:0");
  ASSERT_NE(tooltip, nullptr);
  // At least as wide as the name on one line, so the tooltip neither cuts nor wraps it.
  EXPECT_GE(tooltip->Size.x, ImGui::CalcTextSize(app.state.feeds[0].name.c_str()).x);
  // A last answer wider than the window wraps inside it.
  app.articles.last_answer[0] =
      "request failed: Operation too slow. Less than 10 bytes/sec transferred the last 60 seconds from "
      "http://journals.example.org/energy-storage-materials/rss.xml";
  // The last answer must fit in the tooltip of the count as well as in that of the name.
  tooltip = hover("unread:0");
  ASSERT_NE(tooltip, nullptr);
  EXPECT_LE(tooltip->Pos.x + tooltip->Size.x, 600.0f);
  tooltip = hover("feed:0");
  ASSERT_NE(tooltip, nullptr);
  EXPECT_LE(tooltip->Pos.x + tooltip->Size.x, 600.0f);
  tooltip = hover("topic:0:" + topic);
  ASSERT_NE(tooltip, nullptr) << "a cut topic names itself whole";
  EXPECT_GE(tooltip->Size.x, ImGui::CalcTextSize(topic.c_str()).x);

  // The topic's buttons stay inside the sidebar at the size of the feed's toggle.
  const float least = std::max(18.0f * 0.75f, ImGui::GetFrameHeight());
  for (const char* button : {"topic_edit", "topic_remove"}) {
    SCOPED_TRACE(button);
    const auto [min, max] = imgui.rect(std::string(button) + ":0:" + topic);
    EXPECT_LE(max.x, sidebar_width());
    EXPECT_GE(max.x - min.x, least - 0.5f);
    EXPECT_GE(max.y - min.y, least - 0.5f);
  }
  // From left to right the row holds the name, the count and the edit button; the name is what
  // gets shortened, so nothing overlaps.
  EXPECT_LE(right("topic:0:" + topic), left("topic_count:0:" + topic));
  EXPECT_LE(right("topic_count:0:" + topic), left("topic_edit:0:" + topic));

  // With a short status nothing is cut and the status needs no tooltip.
  app.status = "Ready.";
  // Ten pixels from the right edge, the end at which the status line stops.
  ImGui::GetIO().MousePos = ImVec2(590, 12);
  frame();
  frame();
  EXPECT_EQ(shown_tooltip(), nullptr);
}

TEST_F(Layout, TheDeviceIdGivesWayToItsCopyButton) {
  // An id of 36 characters without a space, which has to be shortened to leave room for the
  // button.
  app.state.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  window(1280, 800, 1.0f);
  // The section starts closed, so its contents can be found after this click.
  ASSERT_TRUE(click("\U0001F504 Sync"));
  ASSERT_TRUE(imgui.has("sync:copy_device_id"));
  EXPECT_LE(right("sync:copy_device_id"), window_right("##sidebar"));
  EXPECT_LE(right("sync:device_id"), left("sync:copy_device_id"));
}

TEST_F(Layout, LongAuthorListsAndNotionStatusesWrapInsideTheCard) {
  EntryView entry = article("a", 1714552200);
  // Forty names with spaces between them, which can wrap at a word.
  for (int i = 0; i < 40; ++i) entry.author += "Author Number" + std::to_string(i) + ", ";
  fixture.add_feed("Energy", {entry});
  app.state.selected_feed = 0;
  // The run of 300 letters has no space and is wider than the card, so it must break within the
  // word.
  app.notion.notion_push_status["a"] = "Send failed: " + std::string(300, 'x') + " " + std::string(30, 'y');
  window(600, 400, 0.75f);
  ASSERT_TRUE(imgui.has("author:a"));
  const float edge = window_right("##central_panel");
  EXPECT_LE(right("author:a"), edge);
  EXPECT_LE(right("notion_status:a"), edge);
  // The buttons of the card must stay in reach too, below texts of this length.
  EXPECT_LE(right("copy_prompt:a"), edge);
}

}  // namespace
}  // namespace lumenor
