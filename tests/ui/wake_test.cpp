/*
 * Checks how draw_wake alternates drawing and font rebuilding within one wake, using callbacks
 * that count instead of a real window. A frame may ask for glyphs the atlas lacks, which calls for
 * a rebuild and another draw. The tests cover glyphs that settle, glyphs that never settle, and
 * frames that need no rebuild.
 */
#include "ui/wake.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace lumenor {
namespace {

// A window whose frames meet new glyphs: frame n brings glyphs while n is
// below `frames_with_new_glyphs`. Records the atlas each frame was drawn with.
struct GlyphsFoundWhileDrawing {
  explicit GlyphsFoundWhileDrawing(int frames) : frames_with_new_glyphs(frames) {}

  int frames_with_new_glyphs = 0;
  // Version counters: the atlas is stale while built differs from wanted, and a rebuild sets built
  // to wanted.
  std::uint64_t wanted = 0;
  std::uint64_t built = 0;
  int rebuilds = 0;
  std::vector<bool> drawn_with_current_fonts;

  // The callbacks hold a pointer to this object, so it has to outlive the draw_wake call that uses
  // them.
  ui::WakeSteps steps() {
    return {
        .closing = [] { return false; },
        .poll_input = [] {},
        .draw =
            [this] {
              // The vector's size before the push is this frame's index. With
              // frames_with_new_glyphs at 2, frames 0 and 1 raise wanted and record false, and
              // frame 2 records true once both rebuilds are done.
              if (static_cast<int>(drawn_with_current_fonts.size()) < frames_with_new_glyphs) ++wanted;
              drawn_with_current_fonts.push_back(built == wanted);
              return ui::FrameRequest{};
            },
        .fonts_stale = [this] { return built != wanted; },
        .rebuild_fonts =
            [this] {
              built = wanted;
              ++rebuilds;
            },
    };
  }
};

TEST(Wake, GlyphsMetByAFrameDrawnAfterARebuildAreRebuiltBeforeTheWindowSleeps) {
  for (int frames : {1, 2, 3}) {
    SCOPED_TRACE(frames);
    GlyphsFoundWhileDrawing window(frames);
    const ui::WakeResult result = ui::draw_wake(window.steps());
    EXPECT_TRUE(result.fonts_current);
    ASSERT_FALSE(window.drawn_with_current_fonts.empty());
    EXPECT_TRUE(window.drawn_with_current_fonts.back()) << "the frame left on screen has every glyph";
    // One rebuild for each frame that brought glyphs.
    EXPECT_EQ(window.rebuilds, frames);
  }
}

TEST(Wake, FramesThatNeverSettleStopAfterABoundedNumberOfRebuildsAndAskToBeDrawnAgain) {
  // Large enough that each frame drawn here brings new glyphs, so the rebuild limit has to end the
  // loop.
  GlyphsFoundWhileDrawing window(1000);
  const ui::WakeResult result = ui::draw_wake(window.steps());
  EXPECT_FALSE(result.fonts_current);
  EXPECT_EQ(window.rebuilds, ui::kFontRebuildsPerWake);
  // At most one draw ahead of each rebuild, plus a last one.
  EXPECT_LE(window.drawn_with_current_fonts.size(), static_cast<std::size_t>(ui::kFontRebuildsPerWake + 1));
}

TEST(Wake, SettledFramesDrawTwiceAndKeepTheirRepaintDelay) {
  int frames = 0;
  const ui::WakeResult result = ui::draw_wake({
      .closing = [] { return false; },
      .poll_input = [] {},
      .draw =
          [&] {
            ++frames;
            return ui::FrameRequest{.repaint_after = 0.5};
          },
      .fonts_stale = [] { return false; },
      .rebuild_fonts = [] { FAIL() << "nothing to rebuild"; },
  });
  EXPECT_EQ(frames, ui::kFramesPerWake);
  EXPECT_TRUE(result.fonts_current);
  // The delay requested by the frame is passed through unchanged.
  EXPECT_EQ(result.repaint_after, 0.5);
}

}  // namespace
}  // namespace lumenor
