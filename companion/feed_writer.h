#pragma once

// The harvested articles as an Atom 1.0 feed the program subscribes to.

#include <string>
#include <vector>

#include "companion/storage.h"

namespace lumenor::companion {

// An article's stable identity, from its key, so that no two articles share
// one: a DOI's address, an arXiv abs address, else the link it was keyed by.
std::string entry_id(const HarvestedArticle& article);

// The feed, entries in the order given (an id met again is left out);
// `updated` is when the entries last changed.
std::string atom_feed(const std::string& title, const std::string& feed_id, const std::vector<HarvestedArticle>& articles,
                      const Timestamp& updated);

}  // namespace lumenor::companion
