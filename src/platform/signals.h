#pragma once

#include <functional>

namespace lumenor::platform {

// Blocks SIGINT, SIGTERM and SIGHUP in every thread started afterwards and
// calls `on_signal` from a watcher thread when one arrives, so the program can
// close its window the ordinary way and save on the way out. Call it before
// starting any other thread.
void watch_termination_signals(std::function<void()> on_signal);

}  // namespace lumenor::platform
