#pragma once

// The characters an article list shows, which the fonts must draw.

#include "models/records.h"
#include "text/code_points.h"

namespace lumenor {

// Adds the characters of a view's titles, authors and summaries as cards show
// them; true when one was new.
bool add_article_text(CodePointSet& code_points, const FeedView& view);

}  // namespace lumenor
