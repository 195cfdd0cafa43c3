#pragma once

// Loading the state and the feed cache at start-up.

#include <filesystem>
#include <map>
#include <optional>

#include "models/article_text.h"
#include "models/outcome.h"
#include "models/records.h"
#include "platform/paths.h"
#include "text/code_points.h"

namespace lumenor {

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kCacheFileName = "feeds_cache.json";
// Held by the running program for its whole life, so that a second one
// started on the same data folder leaves the files of the first alone.
inline constexpr std::string_view kInstanceLockFileName = ".instance.lock";
// Left beside the state by an OPML import without a window: the next start
// fetches the new feeds with one Refresh all and removes it.
inline constexpr std::string_view kRefreshAtStartFileName = "refresh_at_start";
// A state.json larger than this stops start-up before it is read.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{64} << 20;

struct LoadedState {
  AppState state;
  std::filesystem::path state_path;
};

// Creates the data folder, removes the temporary files that saves
// interrupted by a crash left there (only when no other instance of the
// program runs on it), creates the default prompt file when missing, then
// reads state.json, or starts from defaults when it does not exist. A file
// that exists but cannot be read or parsed is an error: it is never replaced.
Outcome<LoadedState> load_or_default(std::optional<std::filesystem::path> data_dir = platform::data_dir());

// Writes the state over its file, atomically; false when that failed.
bool save_state_file(const std::filesystem::path& state_path, const AppState& state);

// feeds_cache.json beside the state file.
std::filesystem::path cache_path_for(const std::filesystem::path& state_path);

struct LoadedCache {
  std::filesystem::path cache_path;
  std::map<FeedIndex, FeedView> feed_views;
  std::map<FeedIndex, Timestamp> last_fetched;
  FeedCache feed_cache;
};

// What the start-up thread hands over: the cache with its merged views, and
// the characters of its articles, gathered off the interface thread.
struct CacheLoadAnswer {
  LoadedCache cache;
  CodePointSet code_points;
};

// A feed's articles as the cache holds them: every record of its URLs (in
// the order given: url, then extra_urls) merged, newest first, titled by the first record with a
// title; and the latest time any of them was fetched. No view when the
// records hold neither a title nor an article.
struct CachedFeed {
  std::optional<FeedView> view;
  std::optional<Timestamp> fetched_at;
};
CachedFeed merge_cached_urls(const FeedCache& cache, const std::vector<std::string>& urls);

// Reads feeds_cache.json beside the state file and merges the cached
// articles of every feed's URLs into its view. Never fails: a missing or
// broken cache is an empty one.
LoadedCache load_feed_cache(const AppState& state, const std::filesystem::path& state_path);

// Reads feeds_cache.json at `cache_path` into feed_cache, leaving the views
// empty; a missing or broken file is an empty cache.
LoadedCache read_feed_cache(const std::filesystem::path& cache_path);

// The URLs of every feed, in feed order.
std::vector<std::vector<std::string>> urls_of_feeds(const std::vector<FeedConfig>& feeds);

// Merges the cached articles of each feed's URLs into its view, newest first
// (the views share the records' articles), and takes each feed's latest
// fetch time. Fills `loaded`'s feed_views and last_fetched from its feed_cache.
void merge_cached_views(const std::vector<std::vector<std::string>>& feeds, LoadedCache& loaded);

// The path in quoted form with backslashes doubled, as error messages show it.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace lumenor
