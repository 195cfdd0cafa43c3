#pragma once

// Which articles are the same paper: copies that share a DOI or an arXiv
// identifier, wherever the feeds that carry them got them from.

#include <map>
#include <string>
#include <unordered_map>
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

// Every article id of the loaded feeds grouped into papers: ids that share a
// paper key, directly or through another copy, are one paper, and so is the
// same id in several feeds.
struct PaperIndex {
  struct Paper {
    std::vector<std::string> ids;  // distinct, in feed order
    std::vector<FeedIndex> feeds;  // the feeds that carry a copy, ascending
  };
  std::vector<Paper> papers;
  std::unordered_map<std::string, std::size_t> paper_of;

  // The paper an id belongs to; absent for an id no loaded feed has.
  const Paper* find(const std::string& id) const {
    auto found = paper_of.find(id);
    return found == paper_of.end() ? nullptr : &papers[found->second];
  }
};

PaperIndex build_paper_index(const std::map<FeedIndex, FeedView>& feed_views);

}  // namespace lumenor
