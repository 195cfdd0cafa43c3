/*
 * Turns the data folder into the state and feed cache the program starts with, and writes the
 * state back. load_or_default comes first, because the state path it returns also locates the
 * cache, and its feed list decides which cached records are joined. load_feed_cache then reads the
 * records, kept by URL, and merges them into one view per feed index. A state that cannot be read
 * or parsed is reported to the caller, while a cache that fails to load just yields no views.
 */
#include "app/persistence.h"

#include <system_error>

#include "app/analysis_prompt.h"
#include "models/feed_cache_text.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace lumenor {

// Escapes the quote character as well as the backslash, so the closing quote stays recognisable:
// C:\data becomes "C:\\data".
std::string quoted_path(const std::filesystem::path& path) {
  std::string quoted = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

Outcome<LoadedState> load_or_default(std::optional<std::filesystem::path> data_dir) {
  if (!data_dir) return Failure::of("Could not determine project directories");
  // The error_code overload keeps a failed creation from throwing; start-up goes on with the
  // folder as it is.
  std::error_code ignored;
  std::filesystem::create_directories(*data_dir, ignored);
  // Not getting the lock only skips the clean-up; loading goes on either way.
  if (platform::lock_folder_for_process(*data_dir, kInstanceLockFileName)) {
    platform::remove_stale_temporary_files(*data_dir, {kStateFileName, kCacheFileName, kAnalysisPromptFileName});
  }

  std::filesystem::path state_path = *data_dir / kStateFileName;
  std::filesystem::path prompt_path = analysis_prompt_path(state_path);
  // symlink_status looks at the link itself, so a prompt file that is a link counts as present
  // even when its target is missing, and the default does not replace it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(prompt_path, ignored))) {
    platform::replace_file(prompt_path, kDefaultAnalysisPrompt);
  }

  if (!std::filesystem::exists(state_path, ignored)) {
    AppState state;
    // The new id exists only in the returned state; nothing here writes it, so it lasts only once
    // the state is saved.
    state.device_id = platform::random_uuid_v4();
    return LoadedState{std::move(state), std::move(state_path)};
  }
  // A state larger than any real one would cost several times its size to parse.
  auto text = platform::read_file(state_path, kMaxStateFileBytes);
  if (!text) return std::move(text).failure().context("Reading " + quoted_path(state_path));
  auto state = from_json<AppState>(*text);
  if (!state) return std::move(state).failure().context("Parsing state.json");
  if (state->device_id.empty()) state->device_id = platform::random_uuid_v4();
  return LoadedState{std::move(state).value(), std::move(state_path)};
}

bool save_state_file(const std::filesystem::path& state_path, const AppState& state) {
  return platform::replace_file(state_path, [&state](std::FILE* file) { return write_pretty(file, state); });
}

std::filesystem::path cache_path_for(const std::filesystem::path& state_path) {
  std::filesystem::path folder = state_path.parent_path();
  return folder.empty() ? std::filesystem::path(kCacheFileName) : folder / kCacheFileName;
}

std::vector<std::vector<std::string>> urls_of_feeds(const std::vector<FeedConfig>& feeds) {
  std::vector<std::vector<std::string>> urls;
  urls.reserve(feeds.size());
  for (const FeedConfig& feed : feeds) urls.push_back(feed_urls(feed));
  return urls;
}

LoadedCache read_feed_cache(const std::filesystem::path& cache_path) {
  LoadedCache loaded;
  loaded.cache_path = cache_path;
  if (auto text = platform::read_file(cache_path)) {
    if (auto cache = read_feed_cache_text(std::move(text).value())) loaded.feed_cache = std::move(*cache);
  }
  return loaded;
}

LoadedCache load_feed_cache(const AppState& state, const std::filesystem::path& state_path) {
  LoadedCache loaded = read_feed_cache(cache_path_for(state_path));
  merge_cached_views(urls_of_feeds(state.feeds), loaded);
  return loaded;
}

CachedFeed merge_cached_urls(const FeedCache& cache, const std::vector<std::string>& urls) {
  FeedView merged;
  CachedFeed result;
  for (const auto& url : urls) {
    auto found = cache.find(url);
    if (found == cache.end()) continue;
    const CachedEntry& cached = found->second;
    // Title and home come from the same record. With the titles "", "News" and "Blog", the second
    // record supplies both and the third changes neither.
    if (merged.title.empty()) {
      merged.title = cached.view.title;
      merged.home = cached.view.home;
    }
    merged.entries.insert(merged.entries.end(), cached.view.entries.begin(), cached.view.entries.end());
    if (!result.fetched_at || cached.fetched_at > *result.fetched_at) result.fetched_at = cached.fetched_at;
  }
  // A home address or a fetch time alone makes no view, so the result can carry fetched_at without
  // one.
  if (!merged.title.empty() || !merged.entries.empty()) {
    sort_newest_first(merged.entries);
    result.view = std::move(merged);
  }
  return result;
}

void merge_cached_views(const std::vector<std::vector<std::string>>& feeds, LoadedCache& loaded) {
  // emplace keeps the value of a key that is already there, so a repeated merge would hold on to
  // the old views without this.
  loaded.feed_views.clear();
  loaded.last_fetched.clear();
  for (std::size_t index = 0; index < feeds.size(); ++index) {
    CachedFeed cached = merge_cached_urls(loaded.feed_cache, feeds[index]);
    if (cached.view) loaded.feed_views.emplace(index, std::move(*cached.view));
    if (cached.fetched_at) loaded.last_fetched.emplace(index, *cached.fetched_at);
  }
}

}  // namespace lumenor
