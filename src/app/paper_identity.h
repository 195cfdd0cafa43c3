#pragma once

// Which articles are the same paper: copies that share a DOI or an arXiv
// identifier, wherever the feeds that carry them got them from.

#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

namespace lumenor {

// The paper identifiers an article carries in its link and its id, each as a
// key: "doi:" and the DOI in lower case, or "arxiv:" and the arXiv identifier
// without its version suffix. arXiv's own DOIs (10.48550/arXiv.…) give the
// arXiv key. Empty when the article names no paper.
std::vector<std::string> paper_keys(const EntryView& entry);

// The identifiers found in one text (a link or an id).
std::vector<std::string> paper_keys_in(std::string_view text);

}  // namespace lumenor
