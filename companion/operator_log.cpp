#include "companion/operator_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace lumenor::companion {

void log_line(const LogSink& sink, std::string_view line) {
  if (sink) {
    sink(line);
    return;
  }
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char stamp[40];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03dZ ", static_cast<int>(millis));
  std::string text = stamp;
  text.append(line);
  text += '\n';
  // Nothing to do when standard error is gone.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

namespace {

std::string escaped(std::string_view text, std::size_t limit, bool text_bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string safe;
  for (unsigned char byte : text.substr(0, limit)) {
    bool keep = text_bytes ? byte >= 0x20 && byte != 0x7f : byte > 0x20 && byte < 0x7f;
    if (keep) {
      safe += static_cast<char>(byte);
    } else {
      safe += '%';
      safe += kHex[byte >> 4];
      safe += kHex[byte & 15];
    }
  }
  if (text.size() > limit) safe += "...";
  return safe;
}

}  // namespace

std::string loggable(std::string_view text, std::size_t limit) { return escaped(text, limit, false); }

std::string loggable_text(std::string_view text, std::size_t limit) { return escaped(text, limit, true); }

}  // namespace lumenor::companion
