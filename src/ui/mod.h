#pragma once

#include <optional>

#include "app/lumenor_app.h"

namespace lumenor::ui {

// What a frame asks of the event loop.
struct FrameRequest {
  // Draw again after this many seconds even without input.
  std::optional<double> repaint_after;
};

// Dark or light visuals.
void apply_visuals(bool dark_mode);

// Loads the interface fonts into the current context's atlas.
void load_fonts();

// One frame of the interface: applies what is due, then draws.
FrameRequest update(LumenorApp& app);

}  // namespace lumenor::ui
