// Lumenor: start-up, then the window's event loop.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/lumenor_app.h"
#include "app/persistence.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "ui/window.h"
#include "ui/window_icon.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = lumenor::run_command_line(arguments, lumenor::platform::data_dir())) return *status;

  lumenor::platform::watch_termination_signals(lumenor::ui::request_window_close);

  // The window opens while the cache is read; an answer of the worker or the
  // cache wakes the sleeping window so it shows at once.
  auto started = lumenor::start_app(lumenor::ui::wake_window);
  if (!started) {
    std::fprintf(stderr, "Failed to start: %s\n", started.failure().full().c_str());
    return 1;
  }
  lumenor::LumenorApp& app = **started;
  // The release check is answered before the first fetch; a failed post is ignored.
  app.job_tx.send(lumenor::job::CheckForUpdate{});
  app.fetch_at_start();

  auto icon = lumenor::ui::window_icon();
  if (!icon) {
    std::fprintf(stderr, "%s\n", icon.failure().full().c_str());
    return 1;
  }
  const int status = lumenor::ui::run_window(app, *icon);
  // The state is saved and every write has finished. The worker may be inside
  // a transfer: end the process without running exit handlers or static
  // destructors under it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
