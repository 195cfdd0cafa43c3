#pragma once

// Reading feeds_cache.json at start-up with the least memory: the text is
// freed once it is tokenised, before the records are built, so the file's
// bytes and its articles are never held together.

#include <optional>
#include <string>

#include "models/records.h"

namespace lumenor {

// The cache in `text`, or absent when it does not read as one (the reasons are
// not kept: a broken cache is an empty one).
std::optional<FeedCache> read_feed_cache_text(std::string text);

}  // namespace lumenor
