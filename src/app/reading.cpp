#include "app/lumenor_app.h"

namespace lumenor {

void LumenorApp::read_marks_changed(const char* status_text) {
  ++articles.read_generation;
  mark_state_dirty(now());
  if (state.selected_feed) articles.pending_topic_recount = state.selected_feed;
  status = status_text;
}

void LumenorApp::toggle_read(const std::string& id) {
  const bool was_read = paper_marked(state.read_ids, id);
  // Each copy's own mark, so that the undo gives back exactly what was.
  ReadUndo before;
  for (std::string& copy : paper_copies(id)) {
    const bool copy_read = state.read_ids.contains(copy);
    before.emplace_back(std::move(copy), copy_read);
  }
  reading.read_undo.push_back(std::move(before));
  set_paper_mark(state.read_ids, id, !was_read);
  read_marks_changed(was_read ? "Marked as unread." : "Marked as read.");
}

void LumenorApp::toggle_star(const std::string& id) {
  bool was_starred = paper_marked(state.starred_ids, id);
  set_paper_mark(state.starred_ids, id, !was_starred);
  save_state();
  status = was_starred ? "Unstarred." : "Starred.";
}

// Marks what the list in view holds, whatever page is shown; "Hide read"
// does not narrow it, so that "All unread" brings the hidden articles back.
// One undo gives back every mark it changed.
void LumenorApp::mark_all(bool read) {
  if (!list.show_starred && !list.show_all_feeds && state.selected_feed &&
      !articles.feed_views.contains(*state.selected_feed)) {
    articles.pending_topic_recount = state.selected_feed;
    return;
  }
  std::optional<EntryList> entries = bulk_action_entries();
  if (!entries) return;
  ReadUndo before;
  for (const EntryView* entry : *entries) {
    for (std::string& copy : paper_copies(entry->id)) {
      if (read ? state.read_ids.insert(copy).second : state.read_ids.erase(copy) > 0) {
        before.emplace_back(std::move(copy), !read);
      }
    }
  }
  if (!before.empty()) reading.read_undo.push_back(std::move(before));
  read_marks_changed(read ? "Marked all as read." : "Marked all as unread.");
}

void LumenorApp::mark_all_read() { mark_all(true); }
void LumenorApp::mark_all_unread() { mark_all(false); }

void LumenorApp::undo_read() {
  if (reading.read_undo.empty()) return;
  ReadUndo before = std::move(reading.read_undo.back());
  reading.read_undo.pop_back();
  for (auto& [id, was_read] : before) {
    if (was_read) {
      state.read_ids.insert(std::move(id));
    } else {
      state.read_ids.erase(id);
    }
  }
  read_marks_changed("Undo read change.");
}

// An emptied note is no note: it is removed rather than stored empty.
void LumenorApp::set_note(const std::string& id, std::string text) {
  for (const std::string& copy : paper_copies(id)) {
    if (text.empty()) {
      state.notes.erase(copy);
    } else {
      state.notes.insert_or_assign(copy, text);
    }
  }
  save_state();
}

}  // namespace lumenor
