#include "app/lumenor_app.h"

#include "platform/files.h"

namespace lumenor {

namespace {
constexpr std::chrono::milliseconds kSaveDelay{500};
}

LumenorApp::LumenorApp(LoadedState loaded, LoadedCache cache, std::pair<JobSender, ResponseReceiver> worker)
    : state(std::move(loaded.state)),
      state_path(std::move(loaded.state_path)),
      cache_path(std::move(cache.cache_path)),
      job_tx(std::move(worker.first)),
      response_rx(std::move(worker.second)) {
  articles.feed_cache = std::move(cache.feed_cache);
  articles.feed_views = std::move(cache.feed_views);
  articles.last_fetched = std::move(cache.last_fetched);
  notion.notion_name_input = state.notion_assignee.value_or("");
}

void LumenorApp::save_state() const {
  save_state_file(state_path, state);
}

void LumenorApp::save_feed_cache() const {
  platform::replace_file(cache_path, [this](std::FILE* file) { return write_pretty(file, articles.feed_cache); });
}

void LumenorApp::mark_state_dirty(MonotonicTime now) {
  reading.state_dirty = true;
  if (!reading.dirty_since) reading.dirty_since = now;
}

std::optional<std::chrono::duration<double>> LumenorApp::save_if_due(MonotonicTime now) {
  if (!reading.state_dirty) return std::nullopt;
  auto elapsed = now - reading.dirty_since.value_or(now);
  if (elapsed < kSaveDelay) return std::chrono::duration<double>(kSaveDelay - elapsed);
  save_state();
  reading.state_dirty = false;
  reading.dirty_since.reset();
  return std::nullopt;
}

}  // namespace lumenor
