/*
 * Draws one wake-up's frames, repeating stale-font ones within a limit, and reports when to draw
 * next.
 */
#include "ui/wake.h"

namespace lumenor::ui {

WakeResult draw_wake(const WakeSteps& steps) {
  WakeResult result;
  int rebuilds = 0;
  for (int i = 0; i < kFramesPerWake && !steps.closing(); ++i) {
    if (i > 0) steps.poll_input();
    const FrameRequest request = steps.draw();
    result.repaint_after = request.repaint_after;
    if (!request.rebuild_fonts && !steps.fonts_stale()) continue;
    // After four rebuilds, a fifth stale frame ends the wake-up, so the loop stays bounded.
    if (rebuilds == kFontRebuildsPerWake) {
      result.fonts_current = false;
      break;
    }
    steps.rebuild_fonts();
    ++rebuilds;
    --i;  // that frame again, with the new fonts
  }
  return result;
}

}  // namespace lumenor::ui
