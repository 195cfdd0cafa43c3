#pragma once

// Resident memory of the test process, for tests that hold work to a memory
// bound.

#include <fstream>
#include <string>

namespace lumenor::testing {

// Address sanitizer keeps freed memory in quarantine, which resident memory
// shows; bounds are checked in plain builds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif

inline long long status_kilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Peak growth of resident memory, in bytes, while `work` runs.
template <class Work>
long long peak_growth(Work work) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const long long before = status_kilobytes("VmRSS");
  work();
  return (status_kilobytes("VmHWM") - before) * 1024;
}

}  // namespace lumenor::testing
