/*
 * Treats the copies of one paper in several feeds as one article for read marks, stars and notes.
 * Lookups go through an index that is rebuilt when the generation of the feed views changes.
 * Reading a mark accepts one found on any copy, while setting or clearing it touches every copy.
 * After the views change, spread_paper_marks brings copies that have just appeared in line with
 * the marks and notes already stored.
 */
#include "app/lumenor_app.h"

#include <algorithm>

namespace lumenor {

const PaperIndex& LumenorApp::paper_index() const {
  auto& memo = articles.paper_memo;
  // The index is rebuilt on demand, even from const methods, so a change to feed_views must also
  // change views_generation or lookups keep using the old index. A rebuild replaces the content
  // behind references and Paper pointers obtained earlier.
  if (memo.views_generation != articles.views_generation) {
    memo.index = build_paper_index(articles.feed_views);
    memo.views_generation = articles.views_generation;
  }
  return memo.index;
}

std::vector<std::string> LumenorApp::paper_copies(const std::string& id) const {
  // The article's own id comes first and is present even when the index has no paper for it, so
  // set_paper_mark still works on a lone article.
  std::vector<std::string> copies{id};
  if (const PaperIndex::Paper* paper = paper_index().find(id)) {
    for (const std::string& copy : paper->ids) {
      if (copy != id) copies.push_back(copy);
    }
  }
  return copies;
}

bool LumenorApp::paper_marked(const IdSet& marks, const std::string& id) const {
  if (marks.contains(id)) return true;
  const PaperIndex::Paper* paper = paper_index().find(id);
  if (paper == nullptr) return false;
  return std::any_of(paper->ids.begin(), paper->ids.end(), [&](const std::string& copy) { return marks.contains(copy); });
}

void LumenorApp::set_paper_mark(IdSet& marks, const std::string& id, bool on) {
  // Clearing has to reach every copy too: with ids A and B both marked, erasing only A would leave
  // paper_marked true for A through B.
  for (const std::string& copy : paper_copies(id)) {
    if (on) {
      marks.insert(copy);
    } else {
      marks.erase(copy);
    }
  }
}

bool LumenorApp::entry_read(const EntryView& entry) const { return paper_marked(state.read_ids, entry.id); }
bool LumenorApp::entry_starred(const EntryView& entry) const { return paper_marked(state.starred_ids, entry.id); }

const std::string& LumenorApp::paper_note(const std::string& id) const {
  // Static because the method returns a reference, which must outlive the call when no note is
  // found.
  static const std::string kNoNote;
  auto own = state.notes.find(id);
  if (own != state.notes.end() && !own->second.empty()) return own->second;
  if (const PaperIndex::Paper* paper = paper_index().find(id)) {
    for (const std::string& copy : paper->ids) {
      auto note = state.notes.find(copy);
      if (note != state.notes.end() && !note->second.empty()) return note->second;
    }
  }
  return kNoNote;
}

namespace {

// A mark that one copy has is set on every copy; true when one was added.
bool spread_mark(IdSet& marks, const std::vector<std::string>& copies) {
  if (std::none_of(copies.begin(), copies.end(), [&](const std::string& id) { return marks.contains(id); })) {
    return false;
  }
  bool added = false;
  // insert stands left of || so that it runs for each copy; the other way round, the loop would
  // stop inserting after the first addition.
  for (const std::string& id : copies) added = marks.insert(id).second || added;
  return added;
}

// Copies without a note take the paper's: the first note in copy order.
bool spread_note(NoteMap& notes, const std::vector<std::string>& copies) {
  const std::string* note = nullptr;
  for (const std::string& id : copies) {
    auto found = notes.find(id);
    if (found != notes.end() && !found->second.empty()) {
      note = &found->second;
      break;
    }
  }
  if (note == nullptr) return false;
  // Copied before the loop below changes the map that note points into.
  const std::string text = *note;
  bool added = false;
  for (const std::string& id : copies) {
    auto [found, inserted] = notes.try_emplace(id, text);
    // An empty note counts as none and is filled. Differing notes stay as they are: "x", "" and
    // "y" become "x", "x" and "y".
    if (!inserted && found->second.empty()) {
      found->second = text;
      inserted = true;
    }
    added = inserted || added;
  }
  return added;
}

}  // namespace

void LumenorApp::spread_paper_marks() {
  // Runs once per generation of the views; repeated calls return at once.
  if (articles.marks_spread_for == articles.views_generation) return;
  articles.marks_spread_for = articles.views_generation;
  bool read_added = false;
  bool others_added = false;
  for (const PaperIndex::Paper& paper : paper_index().papers) {
    if (paper.ids.size() < 2) continue;
    // The spread call comes before || so that it still runs for later papers once the flag is
    // true.
    read_added = spread_mark(state.read_ids, paper.ids) || read_added;
    others_added = spread_mark(state.starred_ids, paper.ids) || others_added;
    others_added = spread_note(state.notes, paper.ids) || others_added;
  }
  if (read_added) {
    ++articles.read_generation;
    mark_state_dirty(now());
  }
  // Stars and notes are written at once, as when the user sets them.
  if (others_added) save_state();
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

std::optional<FeedIndex> LumenorApp::shown_feed() const {
  // The selected feed may still be set while one of these lists is shown, since
  // show_all_feeds_view leaves it alone; the flags therefore take precedence.
  if (list.show_starred || list.show_all_feeds) return std::nullopt;
  return state.selected_feed;
}

}  // namespace lumenor
