/*
 * Derives display and export strings from feed entries, keeping no state between calls. Markup
 * goes to the HTML converters, multi-line for summaries and single-line for titles. Author names
 * are counted before they are joined, and a DOI is read from the link's text alone, without a
 * lookup.
 */
#include "app/text_cleanup.h"

#include <algorithm>
#include <array>

#include "text/html_text.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// The resolver prefixes of doi.org, the current host before the older one.
constexpr std::array<std::string_view, 4> kResolverPrefixes = {
    "https://doi.org/",
    "http://doi.org/",
    "https://dx.doi.org/",
    "http://dx.doi.org/",
};

// The result views the caller's bytes; slashes alone give an empty view, which doi_from_entry
// tests for.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

constexpr std::size_t kAuthorsOnCard = 3;

}  // namespace

std::string strip_html(std::string_view html) { return html_to_text(html); }

std::string card_title(const EntryView& entry) { return html_to_line(entry.title); }

std::string joined_authors(const std::vector<std::string>& names) {
  // One comma switches the whole list: "Smith, J." and "Lee" give "Smith, J.; Lee".
  const bool commas = std::ranges::any_of(names, [](const std::string& name) { return name.find(',') != name.npos; });
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += commas ? "; " : ", ";
    joined += name;
  }
  return joined;
}

AuthorLine author_line(const EntryView& entry) {
  std::vector<std::string> names = every_author(entry);
  if (names.size() <= kAuthorsOnCard) return {joined_authors(names), {}};
  AuthorLine line;
  // Joined before the resize drops names. Each join picks its own separator, so a comma only in
  // the fourth name affects this line, not the shown one.
  line.every = joined_authors(names);
  names.resize(kAuthorsOnCard);
  line.shown = joined_authors(names) + " et al.";
  return line;
}

std::optional<std::string> doi_from_entry(const EntryView& entry) {
  if (!entry.link) return std::nullopt;
  const std::string_view link = trim(*entry.link);
  if (link.size() < 3) return std::nullopt;
  if (link.starts_with("10.")) return std::string(without_trailing_slashes(link));
  for (const std::string_view prefix : kResolverPrefixes) {
    if (!link.starts_with(prefix)) continue;
    const std::string_view doi = without_trailing_slashes(trim(link.substr(prefix.size())));
    // A bare resolver address falls through to the plain link below.
    if (!doi.empty()) return std::string(doi);
  }
  if (link.starts_with("http")) return std::string(link);
  return std::nullopt;
}

}  // namespace lumenor
