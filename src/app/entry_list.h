#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

namespace lumenor {

enum class SortMode : std::uint8_t { Newest = 0, Oldest = 1, Title = 2, Confidence = 3 };
inline constexpr std::string_view kSortModeLabels[] = {"Newest", "Oldest", "Title", "Confidence"};

// Cards per page of the article list.
inline constexpr std::size_t kPageSize = 20;
// The list key of the starred list in page_by_feed.
inline constexpr std::uint64_t kStarredListKey = std::numeric_limits<std::uint64_t>::max();

// The articles of a list, filtered and sorted, as references into the feed
// views that hold them. A reference stays valid until that view is replaced,
// which always bumps the feed's generation and so invalidates the list.
using EntryList = std::vector<const EntryView*>;

// Single-slot memo of the last feed list computed.
struct EntryListCache {
  // A sort code that matches no real mode, so the first request recomputes.
  static constexpr std::uint8_t kNoSortMode = 4;

  std::uint64_t feed_index = 0;
  std::string query;
  std::optional<std::string> topic;
  std::uint64_t read_generation = 0;
  std::uint64_t feed_generation = 0;
  std::uint64_t topic_generation = 0;
  bool hide_read = false;
  bool with_notes = false;
  std::uint8_t sort_mode = kNoSortMode;
  std::uint8_t min_percent = 0;
  std::uint8_t max_percent = 0;
  EntryList entries;

  void clear() { *this = EntryListCache{}; }
};

// The list key of the All feeds list in page_by_feed.
inline constexpr std::uint64_t kAllFeedsListKey = kStarredListKey - 1;

// The list key of the library search's results in page_by_feed.
inline constexpr std::uint64_t kLibrarySearchListKey = kStarredListKey - 2;

// Memo of the All feeds list, recomputed when the filters, the read marks or
// any feed's view changed.
struct AllFeedsCache {
  std::optional<std::uint64_t> views_generation;
  std::uint64_t read_generation = 0;
  std::string query;
  bool hide_read = false;
  bool with_notes = false;
  std::uint8_t sort_mode = 0;
  std::uint8_t min_percent = 0;
  std::uint8_t max_percent = 0;
  EntryList entries;
};

// A confidence bound as a whole percentage, rounded half away from zero and
// clamped to 0..255.
std::uint8_t bound_percent(float bound);

// Sorts a list in place, stably, by the given mode.
void sort_entries(EntryList& entries, SortMode mode);

}  // namespace lumenor
