// The self-update banner at the top of the sidebar, drawn headless.

#include <gtest/gtest.h>

#include <tuple>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/panels.h"

namespace lumenor {
namespace {

constexpr ImU32 kAvailableFill = IM_COL32(40, 100, 40, 255);
constexpr ImU32 kDownloadingFill = IM_COL32(40, 70, 120, 255);

class UpdateBanner : public ::testing::Test, protected testing::AppFixture {
 protected:
  UpdateBanner() {
    app.start_update = [this](std::string origin, std::string url, std::string filename, std::string tag) {
      started.emplace_back(std::move(origin), std::move(url), std::move(filename), std::move(tag));
    };
  }

  void draw() {
    imgui.frame([this] { ui::show_sidebar(app); });
  }
  bool click(std::string_view id) {
    return imgui.click(id, [this] { ui::show_sidebar(app); });
  }

  // True when the last frame drew something in exactly this colour.
  static bool drew_colour(ImU32 colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
        if (vertex.col == colour) return true;
      }
    }
    return false;
  }

  testing::HeadlessImGui imgui;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> started;
};

TEST_F(UpdateBanner, AnOfferedReleaseIsAnnouncedInGreenAndItsButtonStartsTheInstallation) {
  const std::string url = app.companion_url + "/releases/lumenor-linux";
  app.update_state = update::Available{url, "lumenor", "v0.3.0"};
  draw();
  ASSERT_TRUE(imgui.has("Update v0.3.0 available"));
  EXPECT_TRUE(drew_colour(kAvailableFill));
  const auto [banner_min, banner_max] = imgui.rect("update_banner");
  const auto [button_min, button_max] = imgui.rect("Update & Restart");
  EXPECT_NEAR(button_max.x, banner_max.x - 8.0f, 1.0f) << "the button sits at the right, inside the margin";
  EXPECT_LT(banner_max.y, imgui.rect("\U0001F504 Refresh").first.y) << "the banner heads the sidebar";

  ASSERT_TRUE(click("Update & Restart"));
  EXPECT_TRUE(std::holds_alternative<update::Downloading>(app.update_state));
  EXPECT_EQ(app.status, "Downloading update\u2026");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started.front(), std::make_tuple(app.companion_url, url, std::string("lumenor"), std::string("v0.3.0")));
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json")) << "the state is saved before the installation";

  draw();
  EXPECT_TRUE(imgui.has("Downloading update\u2026"));
  EXPECT_TRUE(drew_colour(kDownloadingFill));
  EXPECT_FALSE(drew_colour(kAvailableFill));
  EXPECT_FALSE(imgui.has("Update & Restart"));
  app.do_update();
  EXPECT_EQ(started.size(), 1u) << "only an offered release is installed";
}

TEST_F(UpdateBanner, NoOtherStateShowsABannerOrTakesRoom) {
  draw();
  const float head = imgui.rect("\U0001F504 Refresh").first.y;
  for (UpdateState state : {UpdateState{update::Checking{}}, UpdateState{update::Idle{}},
                            UpdateState{update::Failed{"no asset for platform linux-x86_64"}}}) {
    app.update_state = state;
    draw();
    EXPECT_FALSE(imgui.has("update_banner")) << state.index();
    EXPECT_FALSE(drew_colour(kAvailableFill) || drew_colour(kDownloadingFill)) << state.index();
    EXPECT_EQ(imgui.rect("\U0001F504 Refresh").first.y, head) << state.index();
  }
  app.do_update();
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace lumenor
