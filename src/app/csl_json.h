#pragma once

// CSL-JSON, the item format that reference managers import: one writer for
// every export of articles.

#include <string>
#include <vector>

#include "models/records.h"

namespace lumenor {

// The articles as one CSL-JSON array, in the order given. Each item has its
// title, authors (every author the article names, else its author line
// split), issued date, URL, DOI (when the article names one),
// abstract and the user's note.
struct CslArticle {
  EntryView entry;
  std::string note;
};
std::string to_csl_json(const std::vector<CslArticle>& articles);

// The names of an author line, split at ";" and " and "; a line with two
// or more commas and no other separator is split at its commas.
std::vector<std::string> author_names(std::string_view authors);

}  // namespace lumenor
