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
  app.copy_entry(testing::article("a"), "", true);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied[0].ends_with("\n---\n\nPrompt.!?"));
}

TEST_F(PromptEditor, CloseHidesTheWindow) {
  ASSERT_TRUE(imgui.click("Close", draw));
  EXPECT_FALSE(app.prompt.prompt_editor_open);
}

}  // namespace
}  // namespace lumenor
