/*
 * Changes read marks, stars and notes for all copies of a paper at once. Read changes end in
 * read_marks_changed, which outdates the memoised unread counts and marks the state dirty, while
 * stars and notes call save_state directly. toggle_read pushes the earlier value on a stack that
 * undo_read pops, latest first; mark_all adds nothing to it.
 */
#include "app/lumenor_app.h"

namespace lumenor {

void LumenorApp::read_marks_changed(const char* status_text) {
  ++articles.read_generation;
  mark_state_dirty(now());
  if (state.selected_feed) articles.pending_topic_recount = state.selected_feed;
  status = status_text;
}

void LumenorApp::toggle_read(const std::string& id) {
  // One marked copy is enough to count as read. If a and b are copies and only b is marked,
  // toggling a clears both.
  bool was_read = paper_marked(state.read_ids, id);
  reading.read_undo.emplace_back(id, was_read);
  set_paper_mark(state.read_ids, id, !was_read);
  read_marks_changed(was_read ? "Marked as unread." : "Marked as read.");
}

void LumenorApp::toggle_star(const std::string& id) {
  bool was_starred = paper_marked(state.starred_ids, id);
  set_paper_mark(state.starred_ids, id, !was_starred);
  save_state();
  status = was_starred ? "Unstarred." : "Starred.";
}

void LumenorApp::mark_all(bool read) {
  if (list.show_all_feeds && !list.show_starred) {
    for (const auto& [feed, view] : articles.feed_views) {
      for (const EntryView& entry : view.entries) set_paper_mark(state.read_ids, entry.id, read);
    }
    read_marks_changed(read ? "Marked all as read." : "Marked all as unread.");
    return;
  }
  if (!state.selected_feed) return;
  FeedIndex feed = *state.selected_feed;
  auto view = articles.feed_views.find(feed);
  // With no view loaded there are no ids to mark, so only the topic recount is left pending.
  if (view == articles.feed_views.end()) {
    articles.pending_topic_recount = feed;
    return;
  }
  for (const EntryView& entry : view->second.entries) set_paper_mark(state.read_ids, entry.id, read);
  read_marks_changed(read ? "Marked all as read." : "Marked all as unread.");
}

void LumenorApp::mark_all_read() { mark_all(true); }
void LumenorApp::mark_all_unread() { mark_all(false); }

void LumenorApp::undo_read() {
  if (reading.read_undo.empty()) return;
  // The pair is moved out into its own object, so id stays valid after pop_back.
  auto [id, was_read] = std::move(reading.read_undo.back());
  reading.read_undo.pop_back();
  set_paper_mark(state.read_ids, id, was_read);
  read_marks_changed("Undo read change.");
}

void LumenorApp::set_note(const std::string& id, std::string text) {
  if (const PaperIndex::Paper* paper = paper_index().find(id)) {
    for (const std::string& copy : paper->ids) {
      // The id's own note is left for last, because text is moved into it after the copies have
      // taken theirs.
      if (copy != id) state.notes.insert_or_assign(copy, text);
    }
  }
  state.notes.insert_or_assign(id, std::move(text));
  save_state();
}

}  // namespace lumenor
