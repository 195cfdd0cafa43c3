/*
 * Drives the prompt editor window headless and holds it against the prompt file on disk. SetUp
 * writes the file and opens the editor before its first frame, so a test starts with "Prompt."
 * loaded. Clicks and keystrokes go through `imgui` with `draw`; results are read from the app, the
 * drawn items and the file.
 */
#include <gtest/gtest.h>

#include "app/analysis_prompt.h"
#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/panels.h"

namespace lumenor {
namespace {

class PromptEditor : public ::testing::Test, protected testing::AppFixture {
 protected:
  void SetUp() override {
    testing::write_text(prompt_file, "Prompt.");
    app.prompt.prompt_editor_open = true;
    frame();
  }
  void frame() { imgui.frame(draw); }

  // `app` belongs to the AppFixture base, which is built before this member, so its state path is
  // ready here.
  std::filesystem::path prompt_file = analysis_prompt_path(app.state_path);
  testing::HeadlessImGui imgui;
  std::function<void()> draw = [this] { ui::show_prompt_editor(app); };
};

TEST_F(PromptEditor, EveryKeystrokeRewritesThePromptFile) {
  EXPECT_EQ(app.prompt.prompt_text, "Prompt.");
  ASSERT_TRUE(imgui.click("prompt_text", draw));
  imgui.type("!", draw);
  EXPECT_EQ(testing::read_text(prompt_file), "Prompt.!");
  imgui.type("?", draw);
  EXPECT_EQ(testing::read_text(prompt_file), "Prompt.!?");

  std::vector<std::string> copied;
  app.clipboard = [&](const std::string& text) { copied.push_back(text); };
  // The entry must end with the text as just edited, not as it was first loaded.
  app.copy_entry(testing::article("a"), "", true);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied[0].ends_with("\n---\n\nPrompt.!?"));
}

TEST_F(PromptEditor, AFailedWriteIsReportedUntilAWriteSucceeds) {
  ASSERT_TRUE(imgui.click("prompt_text", draw));
  // A folder where the file should be: the file cannot be replaced.
  std::filesystem::remove(prompt_file);
  std::filesystem::create_directory(prompt_file);
  imgui.type("!", draw);
  frame();
  EXPECT_TRUE(imgui.has("prompt_save_error"));
  EXPECT_EQ(app.status.rfind("Could not save the prompt to ", 0), 0u) << app.status;

  std::filesystem::remove(prompt_file);
  // The "!" whose write failed is still in the box, so the next good write stores both characters.
  imgui.type("?", draw);
  frame();
  EXPECT_FALSE(imgui.has("prompt_save_error"));
  EXPECT_EQ(testing::read_text(prompt_file), "Prompt.!?");
}

TEST_F(PromptEditor, CloseHidesTheWindow) {
  ASSERT_TRUE(imgui.click("Close", draw));
  EXPECT_FALSE(app.prompt.prompt_editor_open);
}

}  // namespace
}  // namespace lumenor
