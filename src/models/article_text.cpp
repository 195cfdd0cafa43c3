/*
 * Runs each text through the set even after an earlier one was new, since a short-circuit would
 * leave later characters out.
 */
#include "models/article_text.h"

namespace lumenor {

bool add_article_text(CodePointSet& code_points, const FeedView& view) {
  bool added = code_points.add_text(view.title);
  for (const EntryRef& entry : view.entries) {
    added = code_points.add_text(entry->title) | added;
    added = code_points.add_text(entry->author) | added;
    added = code_points.add_text(entry->summary) | added;
  }
  return added;
}

}  // namespace lumenor
