// The library's controls in headless frames: the library search toggle and
// key, "With notes", "Include older articles", and the card of an article
// that left its feed.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/mod.h"
#include "ui/panels.h"

namespace lumenor {
namespace {

// One feed of three articles whose list is also recorded in a library database, so the same
// articles can be reached through the feed or through the library.
class LibraryPanel : public ::testing::Test, protected testing::AppFixture {
 protected:
  void SetUp() override {
    std::vector<EntryView> entries;
    for (const char* id : {"solar", "wind", "tidal"}) entries.push_back(testing::article(id, 1'700'000'000));
    entries[0].title = "Perovskite solar cells";
    add_feed("Energy", entries);
    app.state.selected_feed = 0;
    app.monotonic_clock = [this] { return clock; };
    app.attach_library(std::make_unique<Library>(dir / "library.db"));
    app.library->record({SeenDocument{app.state.feeds[0].url, share_entries(entries), Timestamp::from_unix(1)}});
    frame();
  }

  // The flush comes first, so that library work asked for in one frame is done before the next is
  // drawn. click() draws without it, which is why the tests call frame() afterwards, twice where
  // an answer has to come back.
  void frame() {
    app.library->flush();
    imgui.frame(draw);
  }
  bool click(std::string_view id) { return imgui.click(id, draw); }

  MonotonicTime clock{};
  testing::HeadlessImGui imgui;
  std::function<void()> draw = [this] { ui::update(app); };
};

TEST_F(LibraryPanel, TheToggleAndTheKeySearchTheLibraryAndCardsSayWhereTheyMatched) {
  // The typed text and the query in force are set together, as no typing is simulated. "perov" is
  // the lower-case beginning of the solar title, so part of a word has to match.
  app.list.search_input = app.list.search_query = "perov";
  ASSERT_TRUE(click("Search the library"));
  EXPECT_TRUE(app.library_view.search_library);
  frame();
  frame();
  EXPECT_TRUE(imgui.has("matched:solar"));
  EXPECT_FALSE(imgui.has("read:wind"));

  app.list.key_presses.push_back({GLFW_KEY_L, false});
  frame();
  EXPECT_FALSE(app.library_view.search_library);
  frame();
  EXPECT_FALSE(imgui.has("matched:solar"));
}

TEST_F(LibraryPanel, WithNotesShowsOnlyTheAnnotatedCards) {
  app.set_note("wind", "compare turbines");
  ASSERT_TRUE(click("With notes"));
  EXPECT_TRUE(app.list.with_notes);
  frame();
  EXPECT_TRUE(imgui.has("read:wind"));
  EXPECT_FALSE(imgui.has("read:solar"));
}

TEST_F(LibraryPanel, AKeptArticleThatLeftItsFeedStaysAndOlderOnesComeWhenAsked) {
  // The star has to be set before the answer below drops solar from the feed; wind has none and
  // leaves the list.
  app.toggle_star("solar");
  // hydro is alone in the new answer and 100 000 seconds newer than the first three, so the
  // departed solar is expected last in the list.
  FeedView rolled{"Energy", std::nullopt, share_entries({testing::article("hydro", 1'700'100'000)})};
  answer::FeedFetched fetched{rolled, {}, 0, false, {app.state.feeds[0].url}, {}, {}, {}, false};
  fetched.new_headers[app.state.feeds[0].url] = {};
  app.apply_response(std::move(fetched));
  frame();
  EXPECT_TRUE(imgui.has("read:solar"));
  EXPECT_TRUE(imgui.has("date:solar"));
  const EntryList& listed = app.filtered_sorted_entries(0);
  EXPECT_TRUE(app.entry_departed(*listed.back()));
  EXPECT_FALSE(imgui.has("read:wind"));

  ASSERT_TRUE(click("Include older articles"));
  frame();
  frame();
  EXPECT_TRUE(imgui.has("read:wind"));
  EXPECT_TRUE(imgui.has("read:tidal"));
}

}  // namespace
}  // namespace lumenor
