// The real program, started as a user would start it.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/process.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

TEST(Program, BrokenStateFileStopsStartUpAndIsLeftUntouched) {
  testing::TempDir dir;
  const std::string broken = "{\n  \"feeds\": [,]\n}\n";
  testing::write_text(dir / "lumenor" / "state.json", broken);

  // No display is needed: the state is read before any window opens.
  auto result = testing::run_program(LUMENOR_BINARY, {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY="});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error.rfind("Failed to start: Parsing state.json: ", 0), 0u) << result.standard_error;
  EXPECT_NE(result.standard_error.find(" at line 2 column "), std::string::npos) << result.standard_error;
  EXPECT_EQ(result.standard_error.back(), '\n');
  EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
  EXPECT_EQ(testing::read_text(dir / "lumenor" / "state.json"), broken);
}

TEST(Program, WithoutADisplayReportsTheWindowSystemFailure) {
  testing::TempDir dir;
  auto result = testing::run_program(LUMENOR_BINARY, {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=",
                                                      "WAYLAND_DISPLAY="});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error.rfind("Window system error (GLFW): ", 0), 0u) << result.standard_error;
  EXPECT_TRUE(std::filesystem::exists(dir / "lumenor" / "analysis_prompt.md"));
}

}  // namespace
}  // namespace lumenor
