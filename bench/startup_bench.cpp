// Start-up in a real window: the program's own start-up sequence, timed from
// the start of main to the end of the first frame and to the first frame that
// shows the cached articles, with the peak and the settled resident memory.
// Run it as its own process under a virtual X server (bench/startup.sh runs it
// several times and takes medians); XDG_DATA_HOME points at the data folder.
// Prints one line: first_frame_ms shown_ms peak_kib steady_kib cache_bytes.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "app/lumenor_app.h"
#include "app/persistence.h"
#include "ui/window.h"
#include "ui/window_icon.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB (VmHWM: peak, VmRSS: now).
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Frames drawn after the articles are shown before the settled memory is read.
constexpr int kSettleFrames = 20;

}  // namespace

int main() {
  const Clock::time_point start = Clock::now();
  auto started = lumenor::start_app(lumenor::ui::wake_window);
  if (!started) {
    std::fprintf(stderr, "Failed to start: %s\n", started.failure().full().c_str());
    return 1;
  }
  lumenor::LumenorApp& app = **started;
  std::error_code ignored;
  const auto cache_bytes = std::filesystem::file_size(app.cache_path, ignored);
  auto icon = lumenor::ui::window_icon();
  if (!icon) return 1;

  double first_frame = -1, shown = -1;
  long peak = 0, steady = 0;
  int frames_after_shown = 0;
  lumenor::ui::run_window(app, *icon, [&](lumenor::LumenorApp& running) {
    if (first_frame < 0) first_frame = milliseconds_since(start);
    if (shown < 0 && !running.cache_loading()) shown = milliseconds_since(start);
    if (shown < 0) return;
    // Keep drawing without input until the memory has settled.
    if (++frames_after_shown < kSettleFrames) {
      lumenor::ui::wake_window();
      return;
    }
    peak = status_kib("VmHWM");
    steady = status_kib("VmRSS");
    lumenor::ui::request_window_close();
  });
  std::printf("%.1f %.1f %ld %ld %ju\n", first_frame, shown, peak, steady,
              static_cast<std::uintmax_t>(ignored ? 0 : cache_bytes));
  std::fflush(stdout);
  std::_Exit(0);
}
