#pragma once

// Turning feed content into text for display and export.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

namespace lumenor {

// A summary as shown, copied and sent: html_to_text, with its line breaks.
std::string strip_html(std::string_view html);

// A title as a card shows it: markup read, on one line.
std::string card_title(const EntryView& entry);

// Names joined with ", ", or with "; " when a name holds a comma ("Smith, J.").
std::string joined_authors(const std::vector<std::string>& names);

// The author line of a card: up to three names, then "et al.", with every
// name for the tooltip when some are left out.
struct AuthorLine {
  std::string shown;
  std::string every;  // empty when `shown` holds every name
};
AuthorLine author_line(const EntryView& entry);

// The DOI shown and pushed for an article, from its link: a bare "10." link or
// the part after a doi.org resolver prefix, trailing slashes removed; any other
// "http..." link as it stands; otherwise nothing.
std::optional<std::string> doi_from_entry(const EntryView& entry);

}  // namespace lumenor
