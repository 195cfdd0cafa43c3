#pragma once

// Subscription lists in OPML: read from other readers, written for them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/outcome.h"
#include "models/records.h"

namespace lumenor {

struct OpmlFeed {
  std::string title;
  std::string url;
  bool operator==(const OpmlFeed&) const = default;
};

// The feeds of an OPML 1.0 or 2.0 document in document order, nested outlines
// flattened: each outline's xmlUrl, with its title, else its text, else the
// URL as the name. Read with the same safe settings as feeds; a malformed
// document or one that is not OPML is refused.
Outcome<std::vector<OpmlFeed>> read_opml(std::string_view bytes);

// Every URL of every feed as an OPML 2.0 document, one outline per URL under
// the feed's name.
std::string write_opml(const std::vector<FeedConfig>& feeds);

struct OpmlImport {
  std::size_t added = 0;
  std::size_t skipped = 0;  // already subscribed, or listed twice
};

// Appends the file's feeds that are not subscribed yet. The state changes
// only when the whole file was read.
Outcome<OpmlImport> import_opml_file(std::vector<FeedConfig>& feeds, const std::filesystem::path& file);
// Writes the OPML of every feed over the file, atomically; the number of outlines.
Outcome<std::size_t> export_opml_file(const std::vector<FeedConfig>& feeds, const std::filesystem::path& file);

// The status sentences of both.
std::string opml_import_status(const Outcome<OpmlImport>& result, const std::filesystem::path& file);
std::string opml_export_status(const Outcome<std::size_t>& result, const std::filesystem::path& file);

// The path box's text as a path: a leading "~/" is the home folder.
std::filesystem::path expand_home(std::string_view typed);
// The path box's starting value: feeds.opml in the home folder.
std::string default_opml_path();

}  // namespace lumenor
