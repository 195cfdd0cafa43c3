#pragma once

// Holds a test server's answers until the test releases them (or for twenty
// seconds), and counts the requests it holds.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumenor::testing {

class Stall {
 public:
  // Called by a route: returns once released.
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  }
  bool wait_until_held(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

}  // namespace lumenor::testing
