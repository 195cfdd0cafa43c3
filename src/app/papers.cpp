/*
 * Treats the copies of one article in several feeds as one paper, so marks, notes and feed lists
 * hold for all of them. Each lookup goes through paper_index(), which rebuilds its index when the
 * views have changed since the last build. Ids the index does not know are handled on their own.
 */
#include "app/lumenor_app.h"

#include <algorithm>

namespace lumenor {

const PaperIndex& LumenorApp::paper_index() const {
  auto& memo = articles.paper_memo;
  // The index is built on demand: a change to feed_views shows here only once views_generation has
  // moved too.
  if (memo.views_generation != articles.views_generation) {
    memo.index = build_paper_index(articles.feed_views);
    memo.views_generation = articles.views_generation;
  }
  return memo.index;
}

bool LumenorApp::paper_marked(const IdSet& marks, const std::string& id) const {
  if (marks.contains(id)) return true;
  const PaperIndex::Paper* paper = paper_index().find(id);
  if (paper == nullptr) return false;
  return std::any_of(paper->ids.begin(), paper->ids.end(), [&](const std::string& copy) { return marks.contains(copy); });
}

void LumenorApp::set_paper_mark(IdSet& marks, const std::string& id, bool on) {
  auto mark = [&](const std::string& copy) {
    if (on) {
      marks.insert(copy);
    } else {
      marks.erase(copy);
    }
  };
  // The id itself comes first, since an article outside the loaded views has no paper but must
  // still take the mark.
  mark(id);
  if (const PaperIndex::Paper* paper = paper_index().find(id)) {
    for (const std::string& copy : paper->ids) mark(copy);
  }
}

bool LumenorApp::entry_read(const EntryView& entry) const { return paper_marked(state.read_ids, entry.id); }
bool LumenorApp::entry_starred(const EntryView& entry) const { return paper_marked(state.starred_ids, entry.id); }

const std::string& LumenorApp::paper_note(const std::string& id) const {
  static const std::string kNoNote;
  auto own = state.notes.find(id);
  // An empty note of its own does not end the search: the first copy with text wins. The reference
  // returned points into state.notes or to a static string, so use it before the notes change.
  if (own != state.notes.end() && !own->second.empty()) return own->second;
  if (const PaperIndex::Paper* paper = paper_index().find(id)) {
    for (const std::string& copy : paper->ids) {
      auto note = state.notes.find(copy);
      if (note != state.notes.end() && !note->second.empty()) return note->second;
    }
  }
  return own == state.notes.end() ? kNoNote : own->second;
}

std::vector<FeedIndex> LumenorApp::paper_feeds(const EntryView& entry) const {
  const PaperIndex::Paper* paper = paper_index().find(entry.id);
  return paper == nullptr ? std::vector<FeedIndex>{} : paper->feeds;
}

void LumenorApp::show_all_feeds_view() {
  list.show_all_feeds = true;
  list.show_starred = false;
  list.selected_topic.reset();
  list.focused_index.reset();
}

}  // namespace lumenor
