/*
 * Turns termination signals into callback calls on a detached thread, outside any signal handler.
 */
#include "platform/signals.h"

#include <csignal>
#include <thread>

namespace lumenor::platform {

void watch_termination_signals(std::function<void()> on_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Must precede the thread, which inherits this mask; sigwait needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, on_signal = std::move(on_signal)] {
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) == 0) on_signal();
    }
  }).detach();
}

}  // namespace lumenor::platform
