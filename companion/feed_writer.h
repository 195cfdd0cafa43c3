#pragma once

// The harvested articles as an Atom 1.0 feed the program subscribes to.

#include <string>
#include <vector>

#include "companion/storage.h"

namespace lumenor::companion {

// An article's stable identity: its DOI address, else its arXiv abs address,
// else its link.
std::string entry_id(const HarvestedArticle& article);

// The feed, entries in the order given; `updated` is the newest change.
std::string atom_feed(const std::string& title, const std::string& feed_id, const std::vector<HarvestedArticle>& articles,
                      const Timestamp& updated);

}  // namespace lumenor::companion
