// The self-update banner at the top of the sidebar, drawn headless.

#include <gtest/gtest.h>


#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/panels.h"

namespace lumenor {
namespace {

// These must equal the fills the banner draws, bit for bit, because `drew_colour` compares packed
// values without tolerance.
constexpr ImU32 kAvailableFill = IM_COL32(40, 100, 40, 255);
constexpr ImU32 kDownloadingFill = IM_COL32(40, 70, 120, 255);

// Plays the worker's part by hand: `installs` reads what the app asked for, and the tests pass the
// answers to `apply_response` themselves.
class UpdateBanner : public ::testing::Test, protected testing::PostingAppFixture {
 protected:
  UpdateBanner() {
    // Stands in for the real restart. It counts the calls, keeps the state that was on disk at the
    // moment of the call, and reports failure, so the tests can also see how the app goes on after
    // a restart that did not happen.
    app.restart = [this] {
      ++restarts;
      restart_saw = saved_state();
      return Failure::of("could not start /opt/lumenor: Permission denied");
    };
  }

  // The installations asked of the worker since the last call.
  std::vector<job::InstallUpdate> installs() {
    // Takes all posted requests and keeps only the installations; other kinds are dropped and
    // cannot be read afterwards.
    std::vector<job::InstallUpdate> found;
    for (auto& request : posted()) {
      if (auto* install = std::get_if<job::InstallUpdate>(&request)) found.push_back(std::move(*install));
    }
    return found;
  }

  void draw() {
    imgui.frame([this] { ui::show_sidebar(app); });
  }
  bool click(std::string_view id) {
    return imgui.click(id, [this] { ui::show_sidebar(app); });
  }

  // True when the last frame drew something in exactly this colour.
  static bool drew_colour(ImU32 colour) {
    // ImGui's draw data describes the last rendered frame, so `draw` has to come first.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
        if (vertex.col == colour) return true;
      }
    }
    return false;
  }

  testing::HeadlessImGui imgui;
  int restarts = 0;
  AppState restart_saw;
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
  auto asked = installs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front().url, url);
  EXPECT_EQ(asked.front().filename, "lumenor");
  EXPECT_EQ(asked.front().tag, "v0.3.0");
  // Saving may still be under way when the click returns, so the file is looked for only after the
  // wait.
  app.wait_for_saves();
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json")) << "the state is saved before the installation";

  draw();
  EXPECT_TRUE(imgui.has("Downloading update\u2026"));
  EXPECT_TRUE(drew_colour(kDownloadingFill));
  EXPECT_FALSE(drew_colour(kAvailableFill));
  EXPECT_FALSE(imgui.has("Update & Restart"));
  // The state is now Downloading, so a second call must not post a second installation.
  app.do_update();
  EXPECT_TRUE(installs().empty()) << "only an offered release is installed";
}

TEST_F(UpdateBanner, AFailedInstallationOffersTheReleaseAgainAndSaysWhy) {
  app.update_state = update::Available{app.companion_url + "/releases/lumenor", "lumenor", "v0.3.0"};
  app.do_update();
  // The failure puts the state back to an offer with its tag intact, so the banner can show v0.3.0
  // again, and the reason goes into the status line.
  app.apply_response(answer::UpdateInstalled{Failure::of("the update is not authentic: bad signature")});
  draw();
  EXPECT_TRUE(imgui.has("Update v0.3.0 available"));
  EXPECT_EQ(app.status, "Update failed: the update is not authentic: bad signature");
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateBanner, ReadMarksOfTheDownloadsTimeAreSavedBeforeTheRestart) {
  app.update_state = update::Available{app.companion_url + "/releases/lumenor", "lumenor", "v0.3.0"};
  app.do_update();
  // Marks an article after the installation was requested, so the save made at that point cannot
  // contain it. The dirty flag shows that the mark is not on disk yet.
  app.toggle_read("marked-while-downloading");
  ASSERT_TRUE(app.reading.state_dirty);
  app.apply_response(answer::UpdateInstalled{Unit{}});
  EXPECT_EQ(restarts, 1);
  // Read from the snapshot taken inside the restart call, which proves the order: save first,
  // restart second. Looking at the disk afterwards would not tell the two orders apart.
  EXPECT_TRUE(restart_saw.read_ids.contains("marked-while-downloading")) << "saved before the new program starts";
  EXPECT_FALSE(app.reading.state_dirty);
  // This restart failed: the new program waits for the next start, and nothing is offered.
  EXPECT_TRUE(std::holds_alternative<update::Idle>(app.update_state));
  EXPECT_NE(app.status.find("could not start /opt/lumenor"), std::string::npos) << app.status;
}

TEST_F(UpdateBanner, NoRestartWhenTheStateCannotBeSaved) {
  app.update_state = update::Available{app.companion_url + "/releases/lumenor", "lumenor", "v0.3.0"};
  app.do_update();
  // The save begun by `do_update` must finish under the old path before the path is changed.
  app.wait_for_saves();
  // A file where the data folder should be: the next save fails.
  testing::write_text(dir / "blocked", "");
  // The parent of this path is a regular file, so no state file can be created below it.
  app.state_path = dir / "blocked" / "state.json";
  app.toggle_read("marked-while-downloading");
  app.apply_response(answer::UpdateInstalled{Unit{}});
  // The update itself is in place, so the state goes to Idle instead of a new offer, and the user
  // is told to restart by hand.
  EXPECT_EQ(restarts, 0) << "restarting would lose the read mark";
  EXPECT_TRUE(std::holds_alternative<update::Idle>(app.update_state));
  EXPECT_EQ(app.status, "Update installed; restart Lumenor to use it (the state could not be saved).");
}

TEST_F(UpdateBanner, APostThatCannotReachTheWorkerOffersTheReleaseAgain) {
  { Receiver<JobRequest> gone = std::move(requests); }
  app.update_state = update::Available{app.companion_url + "/releases/lumenor", "lumenor", "v0.3.0"};
  // The receiver was destroyed at the end of the block above, so this post fails at once. Without
  // the step back to Available, the banner would show a download that nobody carries out.
  app.do_update();
  EXPECT_TRUE(std::holds_alternative<update::Available>(app.update_state));
  EXPECT_EQ(app.status, "Update failed: the background worker has stopped");
}

TEST_F(UpdateBanner, NoOtherStateShowsABannerOrTakesRoom) {
  draw();
  // The button's height on the page without a banner. The later states must leave it exactly
  // there, so not even an empty gap may be drawn.
  const float head = imgui.rect("\U0001F504 Refresh").first.y;
  for (UpdateState state : {UpdateState{update::Checking{}}, UpdateState{update::Idle{}},
                            UpdateState{update::Failed{"no asset for platform linux-x86_64"}}}) {
    app.update_state = state;
    draw();
    EXPECT_FALSE(imgui.has("update_banner")) << state.index();
    EXPECT_FALSE(drew_colour(kAvailableFill) || drew_colour(kDownloadingFill)) << state.index();
    EXPECT_EQ(imgui.rect("\U0001F504 Refresh").first.y, head) << state.index();
  }
  // The last state of the loop was Failed, which holds no release to install, so nothing is
  // posted.
  app.do_update();
  EXPECT_TRUE(installs().empty());
}

}  // namespace
}  // namespace lumenor
