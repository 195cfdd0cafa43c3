/*
 * Runs whole interface frames without a real window and checks what each asks of its caller and
 * changes in the application. frame() calls ui::update inside a headless ImGui frame and returns
 * the request, whose repaint_after gives the seconds until the next frame is due without input.
 * Time comes from the clock member, so a test crosses a delay by adding to it and drawing again.
 * Delayed work, such as saving or applying a search, happens inside a frame, never by moving the
 * clock alone.
 */
#include "ui/mod.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/theme.h"

namespace lumenor {
namespace {

using std::chrono::milliseconds;

// In seconds, half an hour: the answer when no nearer deadline is pending.
constexpr double kIdleWakeUp = 1800.0;

// A headless window over an application whose monotonic clock the test moves.
class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    // The lambda reads the member at each call, so a step of the clock is seen by the next frame.
    // The constructor body runs after all members are initialised, clock included.
    app.monotonic_clock = [this] { return clock; };
  }

  ui::FrameRequest frame() {
    ui::FrameRequest request;
    imgui.frame([&] { request = ui::update(app); });
    return request;
  }

  // Declared first and therefore destroyed last, so the ImGui context outlives the application
  // drawn in it.
  testing::HeadlessImGui imgui;
  testing::AppFixture fixture;
  LumenorApp& app = fixture.app;
  MonotonicTime clock = std::chrono::steady_clock::now();
};

TEST_F(FrameTest, AnIdleFrameAsksOnlyForTheWakeUpOfTheAutomaticSync) {
  EXPECT_EQ(frame().repaint_after, kIdleWakeUp);
  EXPECT_NE(ImGui::FindWindowByName("##top_panel"), nullptr);
}

TEST_F(FrameTest, AReadMarkIsSavedHalfASecondLaterWithoutInput) {
  app.toggle_read("a");
  auto request = frame();
  ASSERT_TRUE(request.repaint_after);
  EXPECT_DOUBLE_EQ(*request.repaint_after, 0.5);

  clock += milliseconds(499);
  request = frame();
  // Waits for background writes first; otherwise the missing file could just mean that a save had
  // not finished yet.
  app.wait_for_saves();
  EXPECT_FALSE(std::filesystem::exists(fixture.dir / "state.json"));
  EXPECT_NEAR(*request.repaint_after, 0.001, 1e-9) << "the wake-up lands when the save is due";

  // Now exactly 500 ms have passed since the mark, and the limit is inclusive: this frame saves
  // and falls back to the idle wake-up.
  clock += milliseconds(1);
  EXPECT_EQ(frame().repaint_after, kIdleWakeUp);
  EXPECT_TRUE(fixture.saved_state().read_ids.contains("a"));
  EXPECT_FALSE(app.reading.state_dirty);
  EXPECT_FALSE(app.reading.dirty_since);
}

TEST_F(FrameTest, AChangeWithoutAStartTimeIsLeftForTheExitHook) {
  // Only the flag is set, so dirty_since stays empty and there is no moment to count the half
  // second from. Even five seconds later the frame neither saves nor asks for an earlier wake-up.
  app.reading.state_dirty = true;
  clock += milliseconds(5000);
  EXPECT_EQ(frame().repaint_after, kIdleWakeUp);
  app.wait_for_saves();
  EXPECT_FALSE(std::filesystem::exists(fixture.dir / "state.json"));
  EXPECT_TRUE(app.reading.state_dirty);
}

TEST_F(FrameTest, ThreeQuickKeystrokesChangeTheSearchOnceAfterTheLastOne) {
  int changes = 0;
  std::string last_query = app.list.search_query;
  auto count_changes = [&] {
    auto request = frame();
    if (app.list.search_query != last_query) ++changes;
    last_query = app.list.search_query;
    return request;
  };
  // The keys fall at 0, 100 and 200 ms, and each restarts the 200 ms delay, so the search is due
  // at 400 ms. The loop leaves the clock at 300; the steps of 99 and 1 ms below test 399 and 400.
  for (char letter : std::string("bat")) {
    // What the search box does on every edit.
    app.list.search_input += letter;
    app.list.search_edited_at = clock;
    auto request = count_changes();
    EXPECT_LE(*request.repaint_after, 0.2);
    clock += milliseconds(100);
  }
  EXPECT_EQ(changes, 0);
  clock += milliseconds(99);
  count_changes();
  EXPECT_EQ(changes, 0) << "0.199 s after the last key";
  clock += milliseconds(1);
  count_changes();
  // A second frame at the same time shows that the change is not applied again.
  count_changes();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(app.list.search_query, "bat");
  EXPECT_FALSE(app.list.search_edited_at);
}

TEST_F(FrameTest, ASearchChangeWithoutAnEditTimeAppliesInTheSameFrame) {
  app.list.search_input = "solar";
  EXPECT_EQ(frame().repaint_after, kIdleWakeUp);
  EXPECT_EQ(app.list.search_query, "solar");
}

TEST_F(FrameTest, TheInterfaceScaleFollowsTheFirstContentHeightWithinItsBounds) {
  // The scale is height / 900 held between 0.75 and 1.8: 800 gives 0.889, 600 would give 0.667 and
  // is raised to 0.75, 2000 would give 2.22 and is cut to 1.8.
  const struct {
    float height;
    float scale;
  } cases[] = {{800, 800.0f / 900.0f}, {600, 0.75f}, {2000, 1.8f}, {900, 1.0f}};
  for (auto [height, scale] : cases) {
    SCOPED_TRACE(height);
    // A new application for each height, because one that has taken its scale keeps it.
    testing::AppFixture other;
    ImGui::GetIO().DisplaySize = ImVec2(1280, height);
    imgui.frame([&] { ui::update(other.app); });
    EXPECT_FLOAT_EQ(other.app.sidebar.ui_scale, scale);
    EXPECT_TRUE(other.app.sidebar.ui_scale_set);
  }
}

TEST_F(FrameTest, TheAutomaticScaleIsTakenOnceAndWaitsForAPositiveHeight) {
  ImGui::GetIO().DisplaySize = ImVec2(1280, 0);
  frame();
  EXPECT_FLOAT_EQ(app.sidebar.ui_scale, 1.0f);
  EXPECT_FALSE(app.sidebar.ui_scale_set);

  // 1260 / 900 is 1.4. The later height of 800 would give 0.889, but ui_scale_set now blocks a
  // second choice.
  ImGui::GetIO().DisplaySize = ImVec2(1280, 1260);
  frame();
  EXPECT_FLOAT_EQ(app.sidebar.ui_scale, 1.4f);
  ImGui::GetIO().DisplaySize = ImVec2(1280, 800);
  frame();
  EXPECT_FLOAT_EQ(app.sidebar.ui_scale, 1.4f);
}

TEST_F(FrameTest, AScaleTheFontsWereNotBuiltForAsksForARebuildAndScalesTheStyle) {
  app.sidebar.ui_scale = 1.5f;
  app.sidebar.ui_scale_set = true;
  EXPECT_TRUE(frame().rebuild_fonts);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, ImGuiStyle().FramePadding.x * 1.5f);
}

TEST_F(FrameTest, AThemeChangeShowsInTheNextFrame) {
  // Draws once in the initial theme, so the next frame has to replace a style already in use.
  frame();
  app.state.dark_mode = false;
  app.state.color_theme = ColorTheme::Rose;
  frame();
  const ImVec4 link = ui::accent(app.state);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(link), IM_COL32(190, 40, 90, 255));
  // Over black, the straight colour adds exactly the premultiplied tint.
  const ImVec4 selection = ImGui::GetStyle().Colors[ImGuiCol_TextSelectedBg];
  EXPECT_NEAR(selection.x * selection.w * 255, 118, 0.5);
  EXPECT_NEAR(selection.y * selection.w * 255, 21, 0.5);
  EXPECT_NEAR(selection.z * selection.w * 255, 53, 0.5);
}

TEST_F(FrameTest, TheFirstFrameRunsAQueuedTopicRecountAndStartsTheAutomaticPull) {
  FeedIndex feed = fixture.add_feed("Energy", {testing::article("a")});
  // The rule is added behind the application's back, so its count can come only from the recount
  // queued on the next line.
  app.state.feeds[feed].topics.push_back(TopicRule{"Solar", {"title"}});
  app.articles.pending_topic_recount = feed;
  app.state.device_id = "device";
  frame();
  EXPECT_FALSE(app.articles.pending_topic_recount);
  EXPECT_TRUE(app.articles.topic_counts.contains({feed, "Solar"}));
  EXPECT_TRUE(app.sync.last_auto_pull);
}

}  // namespace
}  // namespace lumenor
