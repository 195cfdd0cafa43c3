#include "app/lumenor_app.h"

#include <cmath>
#include <thread>

#include "app/companion_token.h"
#include "app/sidebar_commands.h"

namespace lumenor {

namespace {
constexpr std::chrono::milliseconds kSaveDelay{500};
// Answers of a refresh wait at most this long for its end before the feed
// cache is written, so a stalled feed does not keep the others unsaved.
constexpr std::chrono::seconds kFeedCacheSaveDelay{2};
// Also serves as a marker: apply_loaded_cache replaces the status just when it still equals this
// text.
constexpr const char* kLoadingCacheStatus = "Loading cached articles\u2026";
}

LumenorApp::LumenorApp(LoadedState loaded, LoadedCache cache, std::pair<JobSender, ResponseReceiver> worker)
    : state(std::move(loaded.state)),
      state_path(std::move(loaded.state_path)),
      cache_path(std::move(cache.cache_path)),
      job_tx(std::move(worker.first)),
      response_rx(std::move(worker.second)) {
  if (!state_path.empty()) {
    holds_path = state_path.parent_path() / kFetchHoldsFileName;
    articles.fetch_not_before = read_fetch_holds(holds_path, Timestamp::now());
  }
  articles.feed_cache = std::move(cache.feed_cache);
  articles.feed_views = std::move(cache.feed_views);
  articles.last_fetched = std::move(cache.last_fetched);
  notion.notion_name_input = state.notion_assignee.value_or("");
  if (!state_path.empty()) {
    companion_access.token_path = companion_token_path(state_path);
    companion_access.token = read_companion_token(companion_access.token_path);
    // Posted first, so that no companion request goes without it; a failed post is ignored.
    if (!companion_access.token.empty()) job_tx.send(job::SetCompanionToken{companion_access.token});
  }
  // The font size chosen in an earlier run stands; without one the first frame picks it.
  if (state.ui_scale) {
    state.ui_scale = snapped_ui_scale(*state.ui_scale);
    sidebar.ui_scale = *state.ui_scale;
    sidebar.ui_scale_set = true;
  }
  if (state.sidebar_width && !(std::isfinite(*state.sidebar_width) && *state.sidebar_width > 0.0f)) {
    state.sidebar_width.reset();
  }
  for (const auto& [feed, view] : articles.feed_views) collect_code_points(view);
  collect_code_points(state);
}

void LumenorApp::collect_code_points(const FeedView& view) {
  if (add_article_text(articles.code_points, view)) ++articles.code_point_generation;
}

void LumenorApp::collect_code_points(const AppState& saved) {
  bool added = false;
  for (const FeedConfig& feed : saved.feeds) {
    // The call stands outside any short circuit: with || and added on the left, texts after the
    // first new character would be skipped.
    added = articles.code_points.add_text(feed.name) | added;
    for (const TopicRule& topic : feed.topics) added = articles.code_points.add_text(topic.label) | added;
  }
  for (const auto& [id, note] : saved.notes) added = articles.code_points.add_text(note) | added;
  if (saved.notion_assignee) added = articles.code_points.add_text(*saved.notion_assignee) | added;
  if (added) ++articles.code_point_generation;
}

void LumenorApp::save_state() {
  // Empty notes, which earlier versions stored for every card drawn, are no notes.
  std::erase_if(state.notes, [](const auto& note) { return note.second.empty(); });
  if (saved_state_ && *saved_state_ == state) return;
  auto snapshot = std::make_shared<const AppState>(state);
  saved_state_ = snapshot;
  // Names and notes typed in any script are drawn with the next fonts.
  collect_code_points(*snapshot);
  file_writer->write(state_path, [snapshot](std::FILE* file) { return write_pretty(file, *snapshot); });
  // The snapshot is shared, not copied: the library reads the marks from it.
  if (library) library->sync_marks(snapshot);
  keep_marked_hits();
}

// The copy shares every article with the live cache; only the records' small
// fields are copied on this thread.
void LumenorApp::save_feed_cache() {
  articles.feed_cache_unsaved = false;
  articles.feed_cache_unsaved_since.reset();
  auto snapshot = std::make_shared<const FeedCache>(articles.feed_cache);
  file_writer->write(cache_path, [snapshot](std::FILE* file) { return write_pretty(file, *snapshot); });
}

std::optional<std::chrono::duration<double>> LumenorApp::save_feed_cache_if_due(MonotonicTime now) {
  if (!articles.feed_cache_unsaved) return std::nullopt;
  if (!articles.feed_cache_unsaved_since) articles.feed_cache_unsaved_since = now;
  const auto elapsed = now - *articles.feed_cache_unsaved_since;
  if (elapsed < kFeedCacheSaveDelay) return std::chrono::duration<double>(kFeedCacheSaveDelay - elapsed);
  save_feed_cache();
  return std::nullopt;
}

void LumenorApp::save_fetch_holds() {
  if (holds_path.empty()) return;
  auto snapshot = std::make_shared<const FetchHolds>(articles.fetch_not_before);
  file_writer->write(holds_path, [snapshot](std::FILE* file) { return write_fetch_holds(file, *snapshot); });
}

void LumenorApp::on_exit() {
  save_state();
  if (articles.feed_cache_unsaved) save_feed_cache();
  wait_for_saves();
  // The process ends without destructors: the library's queued answers are written first.
  if (library) library->flush();
}

void LumenorApp::report_failed_saves() {
  for (const auto& path : file_writer->take_failures()) {
    status = "Could not save " + path.filename().string() + "; the previous file is kept.";
    // The next save writes the state again even when it has not changed.
    if (path == state_path) saved_state_.reset();
  }
}

Outcome<std::unique_ptr<LumenorApp>> start_app(const std::function<void()>& wake) {
  auto loaded = load_or_default();
  if (!loaded) return std::move(loaded).failure();
  auto worker = start_worker({}, wake);
  LoadedCache no_cache_yet;
  no_cache_yet.cache_path = cache_path_for(loaded->state_path);
  auto app = std::make_unique<LumenorApp>(std::move(loaded).value(), std::move(no_cache_yet), std::move(worker));
  app->attach_library(std::make_unique<Library>(app->state_path.parent_path() / kLibraryFileName, wake));
  app->start_loading_cache(wake);
  return app;
}

void LumenorApp::start_loading_cache(std::function<void()> loaded) {
  auto [cache_tx, cache_rx] = make_channel<CacheLoadAnswer>();
  cache_load.loading = true;
  cache_load.cache_rx = std::move(cache_rx);
  // Views are keyed by feed index, so this list lets apply_loaded_cache notice that feeds changed
  // while the file was being read.
  cache_load.merged_for = urls_of_feeds(state.feeds);
  status = kLoadingCacheStatus;
  // The detached thread works on its own copies and never touches the app, so it may outlive it.
  std::thread([cache_tx = std::move(cache_tx), feeds = cache_load.merged_for, path = cache_path,
               loaded = std::move(loaded)] {
    CacheLoadAnswer answer{read_feed_cache(path), {}};
    merge_cached_views(feeds, answer.cache);
    for (const auto& [url, record] : answer.cache.feed_cache) add_article_text(answer.code_points, record.view);
    // A gone interface drops it.
    if (cache_tx.send(std::move(answer)) && loaded) loaded();
  }).detach();
}

void LumenorApp::apply_loaded_cache(CacheLoadAnswer answer) {
  LoadedCache& loaded = answer.cache;
  cache_load.loading = false;
  if (!std::exchange(cache_load.discard, false)) {
    auto feeds = urls_of_feeds(state.feeds);
    if (feeds != cache_load.merged_for) merge_cached_views(feeds, loaded);
    articles.feed_cache = std::move(loaded.feed_cache);
    if (articles.code_points.add(answer.code_points)) ++articles.code_point_generation;
    for (auto& [feed, view] : loaded.feed_views) replace_view(feed, std::move(view));
    for (auto& [feed, time] : loaded.last_fetched) articles.last_fetched.insert_or_assign(feed, time);
    record_cache_in_library();
  }
  cache_load.merged_for.clear();
  if (status == kLoadingCacheStatus) status = "Ready.";
  // A waiting Refresh all fetches every feed a waiting single fetch would.
  if (std::exchange(cache_load.refresh_all_after_load, false)) {
    cache_load.fetch_after_load.clear();
    refresh_all();
  }
  for (FeedIndex feed : std::exchange(cache_load.fetch_after_load, {})) request_fetch(feed);
  for (JobResponse& held : std::exchange(cache_load.held_responses, {})) apply_response(std::move(held));
}

// Only the selected feed is fetched at start, once the cache's validators are
// there; after feeds were imported without a window, every feed that needs
// it, as one Refresh all.
void LumenorApp::fetch_at_start() {
  if (!state_path.empty()) {
    std::error_code error;
    if (std::filesystem::remove(state_path.parent_path() / kRefreshAtStartFileName, error)) {
      refresh_all();
      return;
    }
  }
  if (state.selected_feed) request_fetch(*state.selected_feed);
}

void LumenorApp::mark_state_dirty(MonotonicTime now) {
  reading.state_dirty = true;
  // The first mark starts the clock and later ones do not push it back, so steady marking cannot
  // postpone the save.
  if (!reading.dirty_since) reading.dirty_since = now;
}

// With a first mark at 0 ms and another at 300 ms, a call at 400 ms returns 0.1 s and one at 500
// ms saves. An empty result means that nothing is left to wait for, either because nothing was
// marked or because the save has just been handed over.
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
