#pragma once

#include <optional>

#include "app/lumenor_app.h"

namespace lumenor::ui {

// What a frame asks of the event loop.
struct FrameRequest {
  // Draw again after this many seconds even without input: the smallest delay
  // any timer of the frame asked for.
  std::optional<double> repaint_after;
  // The font atlas does not match the interface scale: rebuild it with
  // build_fonts(ui_scale) before the next frame and recreate the renderer's
  // font texture.
  bool rebuild_fonts = false;
};

// The interface scale for a window whose content area is `height` points tall.
float interface_scale_for_height(float height);

// Installs the stock dark or light visuals at the interface scale, with the
// accent of the state's colour theme.
void apply_visuals(const AppState& state, float ui_scale);

// One frame of the interface: applies what is due, then draws.
FrameRequest update(LumenorApp& app);

}  // namespace lumenor::ui
