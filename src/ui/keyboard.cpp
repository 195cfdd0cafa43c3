// Single-key commands over the article list, as a table from keys to
// operations of the application object.

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <utility>

#include "platform/open_url.h"
#include "ui/card_sections.h"
#include "ui/panels.h"

namespace lumenor::ui {
namespace {

// With no row focused this starts at row 0; otherwise it moves one row down and stops at the
// page's last. On a page of 5 rows, focus 3 goes to 4 and then stays there.
void focus_next(LumenorApp& app) {
  std::size_t page_size = app.current_visible_page_size();
  auto& focus = app.list.focused_index;
  if (!focus) {
    focus = 0;
  } else if (*focus + 1 < page_size) {
    ++*focus;
  }
}

void focus_previous(LumenorApp& app) {
  auto& focus = app.list.focused_index;
  if (!focus) {
    focus = 0;
  } else if (*focus > 0) {
    --*focus;
  }
}

void open_focused_link(LumenorApp& app) {
  if (app.list.focused_entry_link) platform::open_url(*app.list.focused_entry_link);
}

void toggle_focused_read(LumenorApp& app) {
  if (app.list.focused_entry_id) app.toggle_read(*app.list.focused_entry_id);
}

void toggle_focused_star(LumenorApp& app) {
  if (app.list.focused_entry_id) app.toggle_star(*app.list.focused_entry_id);
}

void focus_search(LumenorApp& app) { app.list.focus_search = true; }

void toggle_hide_read(LumenorApp& app) {
  app.list.hide_read = !app.list.hide_read;
  // Changing the filter changes which entries fall on a page, so the selected feed goes back to
  // its first page and the focus is dropped, as its index counted rows of the old list.
  if (app.state.selected_feed) app.articles.page_by_feed[*app.state.selected_feed] = 0;
  app.list.focused_index.reset();
}

void toggle_library_search(LumenorApp& app) { app.toggle_library_search(); }
void next_page(LumenorApp& app) { app.go_next_page(); }
void previous_page(LumenorApp& app) { app.go_prev_page(); }

void toggle_focused_summary(LumenorApp& app) {
  if (!app.list.focused_entry_id) return;
  const std::string& id = *app.list.focused_entry_id;
  set_summary_section_open(id, !summary_section_open(id));
}

void undo_read(LumenorApp& app) { app.undo_read(); }
void copy_focused(LumenorApp& app) { app.copy_focused_entry(); }
void cite_focused(LumenorApp& app) { app.cite_focused_entry(); }
void refresh_all(LumenorApp& app) { app.refresh_all(); }

// A press matches only when its modifier state equals the entry's, so one key can serve twice: Z
// alone toggles the summary, and Z with the modifier undoes a read.
struct Binding {
  int key;  // GLFW key code, as the platform layer fills io.KeysDown
  bool command_modifier;
  void (*run)(LumenorApp&);
};

// Every key pressed since the last frame is handled, in the order pressed.
constexpr Binding kBindings[] = {
    {GLFW_KEY_J, false, focus_next},
    {GLFW_KEY_K, false, focus_previous},
    {GLFW_KEY_O, false, open_focused_link},
    {GLFW_KEY_R, false, toggle_focused_read},
    {GLFW_KEY_S, false, toggle_focused_star},
    {GLFW_KEY_F, false, focus_search},
    {GLFW_KEY_H, false, toggle_hide_read},
    {GLFW_KEY_L, false, toggle_library_search},
    {GLFW_KEY_N, false, next_page},
    {GLFW_KEY_P, false, previous_page},
    {GLFW_KEY_Z, false, toggle_focused_summary},
    {GLFW_KEY_C, false, cite_focused},
    {GLFW_KEY_Z, true, undo_read},
    {GLFW_KEY_C, true, copy_focused},
    {GLFW_KEY_R, true, refresh_all},
};

}  // namespace

// The queue is emptied before the text field check, so letters typed into a field are discarded
// and can't run as commands once the field loses the keyboard.
void handle_keyboard(LumenorApp& app) {
  const std::vector<KeyPress> presses = std::exchange(app.list.key_presses, {});
  // A text field has the keyboard: the letters are being typed.
  if (ImGui::GetIO().WantTextInput) return;
  for (const KeyPress& press : presses) {
    for (const Binding& binding : kBindings) {
      // The scan goes on after a match, but no key and modifier pair appears twice in the table,
      // so a press runs at most one operation. A pair added twice would run both.
      if (binding.key == press.key && binding.command_modifier == press.command_modifier) binding.run(app);
    }
  }
}

}  // namespace lumenor::ui
