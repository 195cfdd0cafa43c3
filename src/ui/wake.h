#pragma once

// The frames the window draws on one wake-up. The font atlas cannot change
// during a frame: when a frame meets characters or shaped glyphs that the
// atlas lacks (or a new interface scale), the fonts are rebuilt and the frame
// is drawn again, so that the window does not sleep on a frame drawn with
// missing glyphs.

#include <functional>
#include <optional>

#include "ui/mod.h"

namespace lumenor::ui {

// Frames drawn per wake-up: the second lets the interface settle after input.
inline constexpr int kFramesPerWake = 2;
// Each text brings its glyphs once, so a few rebuilds settle any wake-up;
// past them the next wake-up goes on.
inline constexpr int kFontRebuildsPerWake = 4;

struct WakeSteps {
  std::function<bool()> closing;
  std::function<void()> poll_input;     // between frames
  std::function<FrameRequest()> draw;   // one frame
  std::function<bool()> fonts_stale;    // the atlas lacks what the frames drew
  std::function<void()> rebuild_fonts;
};

struct WakeResult {
  std::optional<double> repaint_after;
  // False when the last frame still lacked glyphs: draw again without sleeping.
  bool fonts_current = true;
};

WakeResult draw_wake(const WakeSteps& steps);

}  // namespace lumenor::ui
