#pragma once

// What every storage writes the same way: the fields of a row that are
// lists or optional times, and the rules that belong to the data rather
// than to a database.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/journal_config.h"
#include "models/timestamp.h"

namespace lumenor::companion {

// A journal deleted and added again within this long (the program's edit)
// keeps its articles and harvest state.
inline constexpr std::int64_t kReAddWindowSeconds = 24 * 3600;

// The fields that say what a journal's source is: when an edit changes one,
// what the harvester remembers of the old source no longer applies.
inline bool same_source(const JournalConfig& a, const JournalConfig& b) {
  return a.source == b.source && a.api_base == b.api_base && a.issn == b.issn &&
         a.arxiv_categories == b.arxiv_categories && a.auth_type == b.auth_type &&
         a.auth_env_var == b.auth_env_var && a.auth_header_name == b.auth_header_name &&
         a.auth_query_name == b.auth_query_name;
}

// An article's authors, one a line.
inline std::string join_lines(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '\n';
    joined += part;
  }
  return joined;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The short name of the first added journal that is there already or
// comes twice, if any.
inline std::optional<std::string> first_duplicate(const std::vector<JournalConfig>& existing,
                                                  const std::vector<JournalConfig>& added) {
  std::vector<std::string> names;
  for (const auto& journal : existing) names.push_back(journal.short_name);
  std::sort(names.begin(), names.end());
  for (const auto& journal : added) {
    auto at = std::lower_bound(names.begin(), names.end(), journal.short_name);
    if (at != names.end() && *at == journal.short_name) return journal.short_name;
    names.insert(at, journal.short_name);
  }
  return std::nullopt;
}

// A time of the harvest state as stored: RFC 3339, or empty for none.
inline std::string stamp_text(const std::optional<Timestamp>& time) { return time ? to_rfc3339(*time) : std::string(); }

}  // namespace lumenor::companion
