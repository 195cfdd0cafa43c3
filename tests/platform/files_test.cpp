/*
 * Checks how platform::replace_file and platform::read_file behave against a real file system. The
 * replace tests work in a temporary folder, call replace_file, then look at the result, the bytes
 * on disk and, where it matters, the mode and the number of entries left behind. Failures are
 * provoked by a writer that gives up, a lowered file size limit and a folder that does not exist.
 * The read tests compare whole contents, or the exact system message when a read fails.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "support/temp_dir.h"

namespace lumenor {
namespace {

using testing::TempDir;

// Counts entries of every kind directly inside the folder, without descending. A result of 1 after
// a replacement means no temporary file stayed beside the real one.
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
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the code under test can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes. The hard limit stays as saved, so the destructor can raise the
    // soft one again without privileges.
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
  // A view of nothing, which holds no pointer, writes an empty file.
  ASSERT_TRUE(platform::replace_file(dir / "state.json", std::string_view()));
  EXPECT_EQ(testing::read_text(dir / "state.json"), "");
}

// Follows links, so a link yields the mode of its target. The mask drops everything but the
// permission bits.
std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

TEST(ReplaceFile, LinkedFileIsReplacedAtItsTargetWithItsModeKept) {
  using std::filesystem::perms;
  TempDir dir;
  const auto data = dir / "data";
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(data);
  struct Case {
    std::string name;
    std::optional<perms> existing_mode;  // nullopt: the link leads to no file yet
    std::vector<std::string> links;      // the chain, as each link names the next
    perms expected;
  };
  const perms kShared = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  // Mode 0660. Under a umask of 022 a file merely created with this mode would end up as 0640, so
  // the case fails unless the mode is set regardless of the umask.
  const perms kGroup = perms::owner_read | perms::owner_write | perms::group_read | perms::group_write;
  const perms kPrivate = perms::owner_read | perms::owner_write;
  const std::vector<Case> cases = {
      {"one relative link", kShared, {"../elsewhere/state.json"}, kShared},
      {"two links", kGroup, {"hop.json", (dir / "elsewhere" / "state.json").string()}, kGroup},
      {"link to a file not there yet", std::nullopt, {"../elsewhere/state.json"}, kPrivate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(elsewhere);
    // Removes the link itself, not what it leads to. In the first round nothing is there and
    // remove just returns false; in later rounds create_symlink would throw if the old link
    // remained.
    std::filesystem::remove(data / "state.json");
    std::filesystem::remove(data / "hop.json");
    std::filesystem::create_directories(elsewhere);
    if (c.existing_mode) {
      testing::write_text(elsewhere / "state.json", "old");
      std::filesystem::permissions(elsewhere / "state.json", *c.existing_mode);
    }
    // A relative link is resolved from the folder that holds it, so ../elsewhere/state.json in
    // data leads to elsewhere/state.json. In the two-link case state.json leads to hop.json, which
    // holds the absolute path.
    std::filesystem::create_symlink(c.links[0], data / "state.json");
    if (c.links.size() > 1) std::filesystem::create_symlink(c.links[1], data / "hop.json");

    ASSERT_TRUE(platform::replace_file(data / "state.json", std::string_view("new")));
    EXPECT_TRUE(std::filesystem::is_symlink(data / "state.json"));
    // read_symlink returns the text stored in the link, so this shows that the link still names
    // the same next step.
    EXPECT_EQ(std::filesystem::read_symlink(data / "state.json"), c.links[0]);
    EXPECT_EQ(testing::read_text(elsewhere / "state.json"), "new");
    EXPECT_EQ(mode_of(elsewhere / "state.json"), c.expected);
    EXPECT_EQ(files_in(elsewhere), 1u);
  }
}

TEST(ReplaceFile, ReplacedFileKeepsItsModeAndANewFileIsPrivate) {
  using std::filesystem::perms;
  TempDir dir;
  testing::write_text(dir / "state.json", "old");
  std::filesystem::permissions(dir / "state.json", perms::owner_read | perms::owner_write | perms::group_read);
  ASSERT_TRUE(platform::replace_file(dir / "state.json", std::string_view("new")));
  EXPECT_EQ(mode_of(dir / "state.json"), perms::owner_read | perms::owner_write | perms::group_read);
  ASSERT_TRUE(platform::replace_file(dir / "fresh.json", std::string_view("new")));
  EXPECT_EQ(mode_of(dir / "fresh.json"), perms::owner_read | perms::owner_write);
}

TEST(ReplaceFile, AbandonedWriteLeavesPreviousFileWhole) {
  TempDir dir;
  testing::write_text(dir / "state.json", "previous");
  // Returning false from the writer makes replace_file fail, even though some bytes were already
  // handed to the stream.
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
  // Written before the limit is lowered, since 4096 bytes would not fit under 1024.
  const std::string previous(4096, 'p');
  testing::write_text(dir / "state.json", previous);
  bool ok;
  {
    // The inner block restores the limit before the checks run, so later output is not held to
    // 1024 bytes.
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
  // The explicit length of 8 counts four letters, the null and three more letters. Without it the
  // string would end at the null, as "with".
  testing::write_text(dir / "a.txt", std::string("with\0nul", 8));
  auto text = platform::read_file(dir / "a.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("with\0nul", 8));

  auto missing = platform::read_file(dir / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().full(), "No such file or directory");
}

// Large files are read straight into large pages; files that say they are
// empty (those of /proc) are read to their end all the same.
TEST(ReadFile, ReadsEveryByteOfLargeEmptyAndSizelessFiles) {
  TempDir dir;
  // 9 MiB plus 123 bytes is 9437307, so the end falls inside a page rather than on its boundary.
  std::string large(9 * 1024 * 1024 + 123, '\0');
  // Byte values vary with position: index 0 gives 0, index 1 gives 247 and index 2 gives 494, cut
  // to 238. A stretch left as zeros would therefore not match.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  testing::write_text(dir / "large.bin", large);
  testing::write_text(dir / "empty.txt", "");
  auto read_large = platform::read_file(dir / "large.bin");
  ASSERT_TRUE(read_large);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both large strings on a mismatch.
  EXPECT_TRUE(*read_large == large);
  auto empty = platform::read_file(dir / "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto status = platform::read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
  // Linux lets a folder be opened for reading and fails only the read itself, so this covers an
  // error that comes after a successful open.
  auto folder = platform::read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.failure().full(), "Is a directory");
}

}  // namespace
}  // namespace lumenor
