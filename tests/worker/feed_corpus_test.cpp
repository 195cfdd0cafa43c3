// Real feed documents written by others, from the shared corpus beside the
// repository: every one must give a view or an error, never a crash.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "worker/feed_parser.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

TEST(FeedCorpus, EveryDocumentGivesAViewWithValidTextOrOneMessage) {
  const std::filesystem::path corpus = LUMENOR_FEED_CORPUS;
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  int parsed = 0;
  int failed = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!file.is_regular_file()) continue;
    SCOPED_TRACE(file.path().string());
    auto bytes = platform::read_file(file.path());
    ASSERT_TRUE(bytes.ok());
    auto view = parse_feed(*bytes);
    if (!view) {
      ++failed;
      EXPECT_EQ(view.failure().chain.size(), 1u);
      EXPECT_FALSE(view.failure().outermost().empty());
      continue;
    }
    ++parsed;
    EXPECT_TRUE(is_valid_utf8(view->title));
    for (const EntryView& entry : view->entries) {
      EXPECT_FALSE(entry.id.empty());
      EXPECT_TRUE(is_valid_utf8(entry.id) && is_valid_utf8(entry.title) && is_valid_utf8(entry.summary) &&
                  is_valid_utf8(entry.author) && is_valid_utf8(entry.corpus));
    }
  }
  EXPECT_GT(parsed, 0);
  RecordProperty("parsed", parsed);
  RecordProperty("refused", failed);
}

}  // namespace
}  // namespace lumenor
