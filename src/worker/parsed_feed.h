#pragma once

// What the format readers take from a feed document, before the program's own
// conventions turn it into a FeedView.

#include <optional>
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
  std::vector<std::string> links;  // addresses, in document order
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
  bool operator==(const ParsedFeed&) const = default;
};

// One reader per family of formats; each fails with one short message.
Outcome<ParsedFeed> read_xml_feed(std::string_view bytes);
Outcome<ParsedFeed> read_json_feed(std::string_view bytes);

// Picks the reader from the first significant byte.
Outcome<ParsedFeed> read_feed(std::string_view bytes);

// Applies the program's conventions: fall-back identities and titles,
// confidence and reference from categories or title suffixes, cleaned titles
// and the lower-case search text.
FeedView to_feed_view(ParsedFeed feed);

}  // namespace lumenor
