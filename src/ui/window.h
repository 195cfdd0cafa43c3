#pragma once

// The native window and its event loop: frames are drawn on input, on
// requested repaints and when an answer arrives, never continuously.

#include <functional>

#include "app/lumenor_app.h"
#include "ui/window_icon.h"

namespace lumenor::ui {

// Wakes the sleeping window from any thread, so that an answer shows at once.
void wake_window();
// Asks the window to close from any thread, as a termination signal does.
void request_window_close();

// Opens the window and runs frames until it closes, then calls the exit hook.
// `after_frame`, when given, runs after every frame (the start-up benchmark
// reads the clock there). Returns the exit status.
int run_window(LumenorApp& app, const IconImage& icon, const std::function<void(LumenorApp&)>& after_frame = {});

}  // namespace lumenor::ui
