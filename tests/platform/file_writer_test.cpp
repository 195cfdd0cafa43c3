/*
 * Checks how FileWriter merges, orders, finishes and reports file operations that run in the
 * background. Two tests hand it the replacement function of PausableFiles, which holds a write at
 * its start so that further requests pile up at a known moment; the others use the default one.
 * Results on disk are read only after flush or after the writer is destroyed, since write returns
 * before the work is done.
 */
#include "platform/file_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace lumenor::platform {
namespace {

// Real file replacements that can be held at their start, with a record of
// what each one wrote.
class PausableFiles {
 public:
  FileWriter::Replace replace() {
    // Captures this, so the PausableFiles object must outlive the writer; the tests declare it
    // first for that reason.
    return [this](const std::filesystem::path& target, const FileWriter::Produce& produce) {
      std::unique_lock lock(mutex_);
      // Counted before the wait, so wait_for_start returns while the replacement is still held.
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !paused_; });
      // Released before the disk work, so pause, resume and started don't block on it.
      lock.unlock();
      return replace_file(target, produce);
    };
  }
  void pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  void resume() {
    {
      std::lock_guard lock(mutex_);
      paused_ = false;
    }
    changed_.notify_all();
  }
  void wait_for_start(int count) {
    std::unique_lock lock(mutex_);
    // The count is kept, so a start that came before this call is seen too.
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  int started_ = 0;
};

FileWriter::Produce text(std::string contents) {
  // The closure owns its text because it runs later, when the caller's string may be gone.
  return [contents = std::move(contents)](std::FILE* file) {
    return std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  };
}

TEST(FileWriter, RequestsDuringASlowWriteCollapseIntoOneWithTheNewestContents) {
  testing::TempDir dir;
  PausableFiles files;
  FileWriter writer(files.replace());
  const auto target = dir / "feeds_cache.json";
  files.pause();
  writer.write(target, text("first"));
  // Without this wait, a snapshot could take the place of "first" before it starts, giving one
  // replacement instead of two.
  files.wait_for_start(1);
  for (int i = 2; i <= 50; ++i) writer.write(target, text("snapshot " + std::to_string(i)));
  files.resume();
  writer.flush();
  EXPECT_EQ(files.started(), 2) << "the running write, then one with the newest snapshot";
  EXPECT_EQ(testing::read_text(target), "snapshot 50");
  EXPECT_TRUE(writer.take_failures().empty());
}

TEST(FileWriter, ClosingDuringAWriteFinishesWithTheNewestState) {
  testing::TempDir dir;
  PausableFiles files;
  const auto target = dir / "state.json";
  std::thread release;
  {
    FileWriter writer(files.replace());
    files.pause();
    writer.write(target, text("old"));
    files.wait_for_start(1);
    writer.write(target, text("newest"));
    // Resumes from a second thread because the closing brace blocks this one until the held write
    // is done.
    release = std::thread([&] { files.resume(); });
  }  // closing waits for both
  release.join();
  EXPECT_EQ(testing::read_text(target), "newest");
}

TEST(FileWriter, AFailedWriteIsReportedOnceAndLeavesThePreviousFileWhole) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  testing::write_text(target, "previous");
  FileWriter writer;
  writer.write(target, [](std::FILE* file) {
    std::fputs("half a docu", file);
    return false;
  });
  writer.flush();
  EXPECT_EQ(writer.take_failures(), std::vector<std::filesystem::path>{target});
  EXPECT_TRUE(writer.take_failures().empty()) << "reported once";
  EXPECT_EQ(testing::read_text(target), "previous");
}

TEST(FileWriter, ARemovalRunsInOrderWithTheWrites) {
  testing::TempDir dir;
  const auto target = dir / "feeds_cache.json";
  FileWriter writer;
  // Only the end state is checked: a write that ran after the removal would bring the file back.
  writer.write(target, text("cache"));
  writer.remove(target);
  writer.flush();
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace lumenor::platform
