#include "models/article_text.h"

#include "text/html_text.h"

namespace lumenor {

bool add_article_text(CodePointSet& code_points, const FeedView& view) {
  bool added = code_points.add_text(view.title);
  for (const EntryRef& entry : view.entries) {
    // The characters as cards show them: references decoded, sub and sup shifted.
    added = code_points.add_text(html_to_line(entry->title)) | added;
    for (const std::string& author : every_author(*entry)) added = code_points.add_text(author) | added;
    added = code_points.add_text(html_to_text(entry->summary)) | added;
  }
  return added;
}

}  // namespace lumenor
