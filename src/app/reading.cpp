#include "app/lumenor_app.h"

namespace lumenor {

void LumenorApp::read_marks_changed(const char* status_text) {
  ++articles.read_generation;
  mark_state_dirty(now());
  if (state.selected_feed) articles.pending_topic_recount = state.selected_feed;
  status = status_text;
}

void LumenorApp::toggle_read(const std::string& id) {
  bool was_read = state.read_ids.contains(id);
  reading.read_undo.emplace_back(id, was_read);
  if (was_read) {
    state.read_ids.erase(id);
  } else {
    state.read_ids.insert(id);
  }
  read_marks_changed(was_read ? "Marked as unread." : "Marked as read.");
}

void LumenorApp::toggle_star(const std::string& id) {
  bool was_starred = state.starred_ids.erase(id) > 0;
  if (!was_starred) state.starred_ids.insert(id);
  save_state();
  status = was_starred ? "Unstarred." : "Starred.";
}

void LumenorApp::mark_all(bool read) {
  if (!state.selected_feed) return;
  FeedIndex feed = *state.selected_feed;
  auto view = articles.feed_views.find(feed);
  if (view == articles.feed_views.end()) {
    articles.pending_topic_recount = feed;
    return;
  }
  for (const EntryView& entry : view->second.entries) {
    if (read) {
      state.read_ids.insert(entry.id);
    } else {
      state.read_ids.erase(entry.id);
    }
  }
  read_marks_changed(read ? "Marked all as read." : "Marked all as unread.");
}

void LumenorApp::mark_all_read() { mark_all(true); }
void LumenorApp::mark_all_unread() { mark_all(false); }

void LumenorApp::undo_read() {
  if (reading.read_undo.empty()) return;
  auto [id, was_read] = std::move(reading.read_undo.back());
  reading.read_undo.pop_back();
  if (was_read) {
    state.read_ids.insert(std::move(id));
  } else {
    state.read_ids.erase(id);
  }
  read_marks_changed("Undo read change.");
}

void LumenorApp::set_note(const std::string& id, std::string text) {
  state.notes.insert_or_assign(id, std::move(text));
  save_state();
}

}  // namespace lumenor
