#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "support/temp_dir.h"

namespace lumenor {
namespace {

using testing::TempDir;

std::size_t files_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Lowers the largest file this process may write, as a full disk would stop
// a write, and restores the limit afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ReplaceFile, WritesNewContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  testing::write_text(dir / "state.json", "old");
  ASSERT_TRUE(platform::replace_file(dir / "state.json", std::string_view("new contents")));
  EXPECT_EQ(testing::read_text(dir / "state.json"), "new contents");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(ReplaceFile, AbandonedWriteLeavesPreviousFileWhole) {
  TempDir dir;
  testing::write_text(dir / "state.json", "previous");
  bool ok = platform::replace_file(dir / "state.json", [](std::FILE* file) {
    std::fputs("half of the new", file);
    return false;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(testing::read_text(dir / "state.json"), "previous");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(ReplaceFile, FullDiskLeavesPreviousFileWhole) {
  TempDir dir;
  const std::string previous(4096, 'p');
  testing::write_text(dir / "state.json", previous);
  bool ok;
  {
    FileSizeLimit limit(1024);
    ok = platform::replace_file(dir / "state.json", std::string(200'000, 'n'));
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(testing::read_text(dir / "state.json"), previous);
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(ReplaceFile, MissingFolderFailsWithoutCreatingAnything) {
  TempDir dir;
  EXPECT_FALSE(platform::replace_file(dir / "absent" / "state.json", std::string_view("x")));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(ReadFile, ReturnsBytesOrTheSystemMessage) {
  TempDir dir;
  testing::write_text(dir / "a.txt", std::string("with\0nul", 8));
  auto text = platform::read_file(dir / "a.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("with\0nul", 8));

  auto missing = platform::read_file(dir / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().full(), "No such file or directory");
}

}  // namespace
}  // namespace lumenor
