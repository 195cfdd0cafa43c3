#pragma once

// CSL-JSON, the item format that reference managers and citation processors
// exchange: one writer for every export of articles.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

namespace lumenor {

// An article as it is cited: the user's note and the journal it is cited
// from (the name of the feed that carries it; empty when none does).
struct CslArticle {
  EntryView entry;
  std::string note;
  std::string journal;
};

// The articles as one CSL-JSON array, in the order given. Each item has its
// citation key as id, its title, authors split into family and given names,
// journal, issued date, URL, DOI (when the article names one), abstract and
// the user's note; what the article lacks is left out.
std::string to_csl_json(const std::vector<CslArticle>& articles);
std::string to_csl_json(std::span<const CslArticle> articles);

// The names of an author line, split at ";" and " and "; a line with two
// or more commas and no other separator is split at its commas.
std::vector<std::string> author_names(std::string_view authors);

}  // namespace lumenor
