/*
 * Callers put requests into a map keyed by path, and one worker thread takes them out and carries
 * them out without holding the lock. The mutex guards the queue, the running path, the failures
 * and the stop flag; a single condition variable announces changes both to the worker and to
 * callers waiting in a flush.
 */
#include "platform/file_writer.h"

#include <algorithm>
#include <system_error>

#include "platform/files.h"

namespace lumenor::platform {
namespace {

bool remove_file(const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::remove(target, error);
  return !error;
}

}  // namespace

FileWriter::FileWriter(Replace replace) : replace_(std::move(replace)) {
  if (!replace_) {
    replace_ = [](const std::filesystem::path& target, const Produce& produce) { return replace_file(target, produce); };
  }
}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FileWriter::write(const std::filesystem::path& target, Produce produce) {
  {
    std::lock_guard lock(mutex_);
    pending_.insert_or_assign(target, std::move(produce));
    // The thread starts with the first write, so objects that never save own none.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void FileWriter::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the worker removes a request before carrying it out, and
  // `running_` covers that gap.
  changed_.wait(lock, [&] { return pending_.empty() && !running_; });
}

std::vector<std::filesystem::path> FileWriter::take_failures() {
  std::lock_guard lock(mutex_);
  return std::exchange(failures_, {});
}

void FileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    // Pending writes are finished before the thread ends.
    if (pending_.empty()) return;
    auto next = pending_.begin();
    running_ = next->first;
    Produce produce = std::move(next->second);
    pending_.erase(next);
    lock.unlock();
    // Runs unlocked so that callers can queue more meanwhile; only this thread changes `running_`.
    // An empty `produce` stands for a removal.
    const bool ok = produce ? replace_(*running_, produce) : remove_file(*running_);
    produce = nullptr;  // the snapshot is released off the interface thread
    lock.lock();
    if (!ok && std::find(failures_.begin(), failures_.end(), *running_) == failures_.end()) {
      failures_.push_back(*running_);
    }
    running_.reset();
    changed_.notify_all();
  }
}

}  // namespace lumenor::platform
