#include "ui/mod.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <thread>

#include "support/headless_imgui.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

TEST(Frame, AsksForARepaintUntilTheDebouncedSaveHasRun) {
  testing::TempDir dir;
  testing::HeadlessImGui imgui;
  LumenorApp app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{});
  std::optional<double> repaint;

  imgui.frame([&] { repaint = ui::update(app).repaint_after; });
  EXPECT_FALSE(repaint) << "an idle frame sleeps until input";
  EXPECT_NE(ImGui::FindWindowByName("##top_panel"), nullptr);

  app.state.read_ids.insert("read");
  app.mark_state_dirty(std::chrono::steady_clock::now());
  imgui.frame([&] { repaint = ui::update(app).repaint_after; });
  ASSERT_TRUE(repaint);
  EXPECT_GT(*repaint, 0.0);
  EXPECT_LE(*repaint, 0.5);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));

  std::this_thread::sleep_for(std::chrono::duration<double>(*repaint));
  imgui.frame([&] { repaint = ui::update(app).repaint_after; });
  EXPECT_FALSE(repaint);
  EXPECT_NE(testing::read_text(dir / "state.json").find("\"read\""), std::string::npos);
}

}  // namespace
}  // namespace lumenor
