#pragma once

// What the format readers take from a feed document, before the program's own
// conventions turn it into a FeedView.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/outcome.h"
#include "models/records.h"
#include "models/timestamp.h"

namespace lumenor {

struct ParsedItem {
  std::string identity;  // empty when the item carries none
  std::optional<std::string> title;
  std::vector<std::string> links;  // addresses, alternate ones first, resolved
  // An item without identity: its first address in document order, as
  // written (unresolved). Earlier versions named such an item by it, and the
  // marks stored under that name must keep matching.
  std::string identity_link = {};
  std::optional<std::string> summary;
  std::vector<std::string> authors;     // names
  std::vector<std::string> categories;  // terms
  std::optional<Timestamp> published;
  std::optional<Timestamp> updated;
  bool operator==(const ParsedItem&) const = default;
};

struct ParsedFeed {
  std::string format;  // "RSS 2.0", "RSS 1.0", "Atom 1.0", "JSON Feed 1.1", ...
  std::optional<std::string> title;
  std::vector<std::string> links;
  std::vector<ParsedItem> items;
  // Each item's position in the document, when some items were left out;
  // empty when the items are every item of the document.
  std::vector<std::size_t> positions;
  bool operator==(const ParsedFeed&) const = default;
};

// Bounds that keep a hostile document's records small, far above what real
// feeds carry. Longer texts are cut at a character boundary.
inline constexpr std::size_t kMaxItemsPerDocument = 10'000;
inline constexpr std::size_t kMaxItemTextPerDocument = std::size_t{24} << 20;
inline constexpr std::size_t kMaxSummaryBytes = std::size_t{256} << 10;
inline constexpr std::size_t kMaxFeedTitleBytes = std::size_t{1} << 10;
inline constexpr std::size_t kMaxTextBytes = std::size_t{4} << 10;  // every other text
inline constexpr std::size_t kMaxListLength = 64;                    // links, authors, categories of an item

// Appends at most what keeps `out` within `limit` bytes, cut at a character
// boundary.
void append_bounded(std::string& out, std::string_view text, std::size_t limit);

// Adds a text to an item's list unless the list is full. Categories that
// carry a confidence or a reference still count when the list is full: they
// replace the last kept one of their kind.
void add_bounded(std::vector<std::string>& list, std::string text);
void add_category(std::vector<std::string>& categories, std::string term);

// The items of one document as they are read. Past kMaxItemsPerDocument
// items or kMaxItemTextPerDocument bytes of text, the oldest item is dropped:
// undated items first, then the earliest date; of equals, the later in the
// document.
class ItemCollector {
 public:
  void add(ParsedItem item, std::size_t position);
  // Drops the items whose position `keep` refuses.
  template <class Keep>
  void drop_unless(Keep keep) {
    std::erase_if(in_order_, [&](const auto& entry) { return !keep(entry.first); });
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (keep(it->first)) {
        ++it;
      } else {
        forget(it++);
      }
    }
  }
  // Moves the kept items into the feed in document order; `position_of`
  // gives each item's final position.
  template <class Position>
  void move_into(ParsedFeed& feed, Position position_of) {
    if (!std::ranges::is_sorted(in_order_, {}, &InOrder::first)) std::ranges::stable_sort(in_order_, {}, &InOrder::first);
    feed.items.reserve(in_order_.size() + kept_.size());
    for (auto& [position, kept] : in_order_) {
      feed.items.push_back(std::move(kept.item));
      feed.positions.push_back(position_of(position));
    }
    for (auto& [position, kept] : kept_) {
      feed.items.push_back(std::move(kept.item));
      feed.positions.push_back(position_of(position));
    }
    in_order_.clear();
    kept_.clear();
    bool in_order = true;
    for (std::size_t i = 0; i < feed.positions.size() && in_order; ++i) in_order = feed.positions[i] == i;
    if (in_order) feed.positions.clear();
  }

 private:
  struct Kept {
    ParsedItem item;
    std::size_t text_bytes = 0;
  };
  struct Rank {
    std::optional<Timestamp> date;
    std::size_t position = 0;
    bool operator<(const Rank& other) const;
  };
  using InOrder = std::pair<std::size_t, Kept>;
  using KeptMap = std::map<std::size_t, Kept>;
  void keep_ranked(std::size_t position, Kept&& kept);
  void forget(KeptMap::iterator it);

  // Items are kept in a plain list until the first one has to go.
  std::vector<InOrder> in_order_;
  KeptMap kept_;
  std::set<Rank> eviction_order_;
  std::size_t text_bytes_ = 0;
};

// One reader per family of formats; each fails with one short message.
// Relative links are resolved against the document's own address, when known.
Outcome<ParsedFeed> read_xml_feed(std::string_view bytes, std::string_view document_address = {});
Outcome<ParsedFeed> read_json_feed(std::string_view bytes, std::string_view document_address = {});

// Picks the reader from the first significant byte.
Outcome<ParsedFeed> read_feed(std::string_view bytes, std::string_view document_address = {});

// Applies the program's conventions: fall-back identities and titles,
// confidence and reference from categories or title suffixes, cleaned titles
// and the lower-case search text.
FeedView to_feed_view(ParsedFeed feed);

}  // namespace lumenor
