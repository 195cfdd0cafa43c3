// The central panel: toolbar, then the starred list, the selected feed's list
// or an invitation to add a feed; articles are drawn as cards.

#include "ui/central.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "app/list_controls.h"
#include "app/text_cleanup.h"
#include "platform/open_url.h"
#include "ui/card_sections.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/probe.h"
#include "ui/shaped_text.h"
#include "text/utf8.h"

namespace lumenor::ui {
namespace {

// Draws one frame of the central panel. The toolbar comes first, so that its controls have changed
// `app.list` before a list view reads it. The view settles its page number, copies that page's
// entries and hands them to `render_article_list`, which draws them as cards in a scrolling child
// window. A click on a card is queued as a `CardAction` and applied after the last card, because
// applying it can change the lists being drawn. What must outlast the frame lives in `app` or in
// the toolkit's storage, and widths are measured with the font scale that the drawing uses.
constexpr float kSearchWidth = 160.0f;
constexpr float kPopupMinWidth = 140.0f;
constexpr float kBoundBoxWidth = 50.0f;
constexpr float kListGap = 8.0f;
constexpr float kEmptyStarredGap = 16.0f;
constexpr float kPagerButtonGap = 4.0f;
constexpr float kCardMarginX = 12.0f;
constexpr float kCardMarginY = 8.0f;
constexpr float kCardGap = 12.0f;
constexpr float kCardRounding = 4.0f;
constexpr float kAuthorTooltipEms = 35.0f;  // the author tooltip wraps at this many font sizes
constexpr float kUnreadBorder = 3.0f;
constexpr float kReadToggleTextSize = 14.0f;
constexpr float kReadToggleMinSize = 22.0f;
constexpr float kSmallTextScale = 0.8f;
constexpr int kNoteRows = 3;
constexpr Rgb kOfflineAmber{220, 160, 0};
// Names the popup both for `GetID`, which gives the id to open, and for `BeginPopup`; the two must
// hash the same string or the popup would never show.
constexpr const char* kConfidencePopup = "conf_filter_popup";

// Interface sizes are in points; the style is scaled by the interface scale.
// Text drawn at a fraction of the window's font size while in scope.
class FontScale {
 public:
  // The destructor sets the scale back to 1, not to the value found here, so scopes must not nest:
  // the end of an inner one would also end the outer one. A scope must end in the window it began
  // in, since the scale belongs to the current window.
  explicit FontScale(float scale) { ImGui::SetWindowFontScale(scale); }
  ~FontScale() { ImGui::SetWindowFontScale(1.0f); }
  FontScale(const FontScale&) = delete;
  FontScale& operator=(const FontScale&) = delete;
};

// Passes both ends of the view, so the text needs no terminating zero, and percent signs are drawn
// as they are because nothing is formatted.
void text(std::string_view value) { ImGui::TextUnformatted(value.data(), value.data() + value.size()); }

// Small text wrapping at `wrap_x` (window-local), by default the right edge of
// the content region: a card's inner edge.
void small_text(std::string_view value, float wrap_x = 0.0f) {
  FontScale small(kSmallTextScale);
  ImGui::PushTextWrapPos(wrap_x);
  text(value);
  ImGui::PopTextWrapPos();
}

// Small feed text, wrapping at the card's inner edge.
void small_feed_text(LumenorApp& app, std::string_view value) {
  FontScale small(kSmallTextScale);
  ImGui::PushTextWrapPos(0.0f);
  feed_text(app.text_shaper, value);
  ImGui::PopTextWrapPos();
}

// One piece of a highlighted text: its bytes and whether it is highlighted.
struct TextPiece {
  std::string_view text;
  bool highlighted;
};

// The text cut at the spans' edges.
std::vector<TextPiece> pieces_of(std::string_view value, std::span<const TextSpan> spans) {
  std::vector<TextPiece> pieces;
  std::size_t at = 0;
  for (const TextSpan& span : spans) {
    // Clamping to `at` and to the text's size keeps the pieces in order and free of overlap,
    // whatever the spans hold. In a text of 10 bytes, the spans [2,5) and [4,7) give plain [0,2),
    // highlighted [2,5), highlighted [5,7) and plain [7,10). A span that ends before it begins
    // gives no highlighted piece. The spans should come in ascending order: one that lies wholly
    // before `at` is dropped.
    const std::size_t begin = std::min(std::max(span.begin, at), value.size());
    const std::size_t end = std::min(std::max(span.end, begin), value.size());
    if (begin > at) pieces.push_back({value.substr(at, begin - at), false});
    if (end > begin) pieces.push_back({value.substr(begin, end - begin), true});
    at = end;
  }
  if (at < value.size()) pieces.push_back({value.substr(at), false});
  return pieces;
}

// Text wrapping as TextUnformatted wraps it at the current wrap position,
// with the spans drawn in `highlight`. Words wrap whole; a line break in the
// text starts a new line.
// Text the shaper draws (right-to-left, joining scripts) is drawn whole,
// its glyphs set in `shaped_marks` in `highlight`.
void highlighted_text(TextShaper& shaper, std::string_view value, std::span<const TextSpan> spans,
                      const std::vector<bool>& shaped_marks, ImU32 highlight) {
  // Without spans there is nothing to colour, so the text takes the same path as a card's
  // unhighlighted text.
  if (spans.empty()) {
    feed_text(shaper, value);
    return;
  }
  // Cutting shaped text into words would break its joined letters and its visual order. The byte
  // spans are therefore not used here; the colouring comes from `shaped_marks` alone.
  if (needs_shaping(value, drawable_emoji())) {
    feed_text(shaper, value, shaped_marks, highlight);
    return;
  }
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // On the line's text baseline, as TextUnformatted places text beside framed widgets.
  const ImVec2 start(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  // A negative wrap position means no wrapping, which FLT_MAX expresses as a line that never
  // fills. Zero stands for the right edge of the window's work rectangle, which
  // `CardContentRegion` has narrowed to the card's inner edge.
  const float wrap_width = window->DC.TextWrapPos < 0.0f ? FLT_MAX : ImGui::CalcWrapWidthForPos(start, window->DC.TextWrapPos);
  const float line_height = ImGui::GetTextLineHeight();
  const ImU32 normal = ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImVec2 pen = start;
  float widest = 0.0f;
  // A word runs to the space after it; its parts keep their colours.
  struct Part {
    std::string text;
    bool highlighted;
    float width;
  };
  // The parts gathered since the last space or line break. They can come from several pieces: with
  // "foo" highlighted in "foobar", the word holds "foo" and "bar" and still wraps as one.
  std::vector<Part> word;
  float word_width = 0.0f;
  // A word wider than a line (a title in a script without spaces) breaks
  // between its characters.
  const auto draw_by_characters = [&](const Part& part) {
    const ImU32 colour = part.highlighted ? highlight : normal;
    for (std::size_t at = 0; at < part.text.size();) {
      const std::size_t begin = at;
      decode_utf8(part.text, at);
      const char* first = part.text.data() + begin;
      const char* last = part.text.data() + at;
      const float width = ImGui::CalcTextSize(first, last).x;
      // The test on `pen.x` keeps at least one character on each line. Without it, a character
      // wider than the whole line would be preceded by an empty line.
      if (pen.x > start.x && pen.x - start.x + width > wrap_width) pen = ImVec2(start.x, pen.y + line_height);
      draw->AddText(pen, colour, first, last);
      pen.x += width;
      widest = std::max(widest, pen.x - start.x);
    }
  };
  const auto flush_word = [&] {
    if (word.empty()) return;
    // A word that does not fit moves down whole, unless it already stands at the line's start,
    // where moving it would only leave an empty line. A word wider than a full line also starts on
    // a fresh line here, before it is drawn character by character.
    if (pen.x > start.x && pen.x - start.x + word_width > wrap_width) {
      pen = ImVec2(start.x, pen.y + line_height);
    }
    for (const Part& part : word) {
      if (word_width > wrap_width) {
        draw_by_characters(part);
        continue;
      }
      draw->AddText(pen, part.highlighted ? highlight : normal, part.text.c_str());
      pen.x += part.width;
    }
    widest = std::max(widest, pen.x - start.x);
    word.clear();
    word_width = 0.0f;
  };
  for (const TextPiece& piece : pieces_of(value, spans)) {
    std::size_t at = 0;
    while (at < piece.text.size()) {
      const std::size_t stop = piece.text.find_first_of(" \n", at);
      const std::size_t end = stop == std::string_view::npos ? piece.text.size() : stop + 1;
      const bool line_break = stop != std::string_view::npos && piece.text[stop] == '\n';
      // The space stays in the part and takes up width, while a line break is left out because the
      // pen move below stands for it. "ab cd\n" becomes the part "ab ", then "cd", then a new
      // line. Emoji are replaced before measuring, so that the width is that of the text drawn.
      std::string part = with_emoji_glyphs(piece.text.substr(at, (line_break ? stop : end) - at));
      const float width = ImGui::CalcTextSize(part.c_str()).x;
      word.push_back({std::move(part), piece.highlighted, width});
      word_width += width;
      // The word is drawn only at a space or line break. The end of a piece does not flush it,
      // which is what keeps a partly highlighted word together.
      if (stop != std::string_view::npos) flush_word();
      if (line_break) pen = ImVec2(start.x, pen.y + line_height);
      at = end;
    }
  }
  // Draws the last word when the text does not end in a space or line break.
  flush_word();
  // The text went straight into the draw list, so the toolkit knows nothing of it yet. `ItemSize`
  // moves the cursor past the box and `ItemAdd` makes it the last item, which callers rely on when
  // they ask for the item's rectangle, as `show_title_row` does to find the title's bottom.
  const ImRect box(start, ImVec2(start.x + widest, pen.y + line_height));
  ImGui::ItemSize(box.GetSize());
  ImGui::ItemAdd(box, 0);
}

void heading(std::string_view value) {
  ImGui::PushFont(heading_font());
  text(value);
  ImGui::PopFont();
}

// Stands between a feed's name and its topic's in the heading.
std::string topic_marker() { return "  \u203A  " + std::string(kIconLabel) + " "; }

// The feed's heading, drawn as feed_heading() spells it: the names as labels
// of their own, so that a right-to-left name keeps the marker after it.
void show_feed_heading(LumenorApp& app, std::string_view feed_name, const std::optional<std::string>& topic) {
  ImGui::PushFont(heading_font());
  feed_label_text(app.text_shaper, feed_name);
  if (topic) {
    // No spacing is added between the labels, because `topic_marker()` brings its own spaces; the
    // row then reads like the single string of `feed_heading()`.
    ImGui::SameLine(0.0f, 0.0f);
    text(topic_marker());
    ImGui::SameLine(0.0f, 0.0f);
    feed_label_text(app.text_shaper, *topic);
  }
  ImGui::PopFont();
}

// Refers to the last item submitted, so it must follow its widget before another one is drawn.
void tooltip(const char* value) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", value);
}

void vertical_separator() {
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
}

// A hyperlink in the accent colour; true when clicked.
bool link(const LumenorApp& app, const char* label, const char* id) {
  // The position is taken before the button, which moves the cursor. The button supplies the click
  // and hover area and draws nothing; the label and its underline are painted over it. The label
  // must not be empty, since the toolkit does not accept an invisible button of zero size.
  const ImVec2 position = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(label);
  const bool clicked = ImGui::InvisibleButton(id, size);
  const ImU32 colour = ImGui::ColorConvertFloat4ToU32(accent(app.state));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddText(position, colour, label);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    draw->AddLine(ImVec2(position.x, position.y + size.y), ImVec2(position.x + size.x, position.y + size.y), colour);
  }
  return clicked;
}

void centred_label(std::string_view value) {
  const ImVec2 available = ImGui::GetContentRegionAvail();
  const ImVec2 size = ImGui::CalcTextSize(value.data(), value.data() + value.size());
  const ImVec2 cursor = ImGui::GetCursorPos();
  // Text larger than the space left starts at the cursor instead of being pushed out to the left
  // or above. The size is measured without wrapping.
  ImGui::SetCursorPos(ImVec2(cursor.x + std::max(0.0f, (available.x - size.x) / 2.0f),
                             cursor.y + std::max(0.0f, (available.y - size.y) / 2.0f)));
  text(value);
}

// std::string through the toolkit's text box with a hint; the multi-line box
// of the stdlib helpers takes no hint.
int resize_string(ImGuiInputTextCallbackData* data) {
  // The toolkit calls this when the typed text needs another length. Resizing can move the
  // string's storage, so `Buf` must be pointed at it again; otherwise the box would go on writing
  // into freed memory.
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* value = static_cast<std::string*>(data->UserData);
    value->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = value->data();
  }
  return 0;
}

bool multiline_with_hint(const char* id, const char* hint, std::string& value, ImVec2 size) {
  // The box edits the string's own storage. The size passed counts the terminating zero, which a
  // string holds beyond its capacity, and growth past that goes through `resize_string`. Returns
  // true in a frame where the text was edited.
  return ImGui::InputTextEx(id, hint, value.data(), static_cast<int>(value.capacity()) + 1, size,
                            static_cast<int>(ImGuiInputTextFlags_Multiline) | ImGuiInputTextFlags_CallbackResize,
                            resize_string,
                            &value);
}

// ---- Toolbar

bool show_search_box(LumenorApp& app) {
  text(kIconSearch);
  ImGui::SameLine();
  // The request holds for one frame: it is cleared at once, or the box would take the keyboard
  // back in each later frame. The focus call acts on the next widget, so it has to come before the
  // input.
  if (app.list.focus_search) {
    ImGui::SetKeyboardFocusHere();
    app.list.focus_search = false;
  }
  ImGui::SetNextItemWidth(points(app, kSearchWidth));
  const bool edited = ImGui::InputTextWithHint("##search", "Search…", &app.list.search_input);
  probe_item("search");
  if (edited) app.list.search_edited_at = app.now();
  return edited;
}

// Wide enough for the widest choice and the arrow at the current font size.
float sort_box_width() {
  float widest = 0.0f;
  for (std::string_view label : kSortModeLabels) {
    widest = std::max(widest, ImGui::CalcTextSize(label.data(), label.data() + label.size()).x);
  }
  // The frame height is the width of the square arrow button, and the padding is counted on both
  // sides of the label.
  return widest + 2.0f * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight();
}

void show_sort_box(LumenorApp& app) {
  ImGui::SetNextItemWidth(sort_box_width());
  const auto current = static_cast<std::size_t>(app.list.sort_mode);
  // The toolkit reads this label up to a terminating zero, so the entries of `kSortModeLabels`
  // must be zero-terminated although they are views. The enum's values also have to follow the
  // order of the labels, since each is cast to the other.
  const bool open = ImGui::BeginCombo("##sort_mode", kSortModeLabels[current].data());
  probe_item("sort_mode");
  if (!open) return;
  for (std::size_t mode = 0; mode < std::size(kSortModeLabels); ++mode) {
    const std::string label(kSortModeLabels[mode]);
    if (ImGui::Selectable(label.c_str(), mode == current)) app.list.sort_mode = static_cast<SortMode>(mode);
    probe_item("sort:" + label);
  }
  ImGui::EndCombo();
}

void show_bound_box(LumenorApp& app, const char* label, const char* id, const char* hint, bool maximum) {
  ImGui::AlignTextToFramePadding();
  text(label);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(points(app, kBoundBoxWidth));
  std::string& bound_text = maximum ? app.list.confidence_max_text : app.list.confidence_min_text;
  const bool changed = ImGui::InputTextWithHint(id, hint, &bound_text);
  // Skips the "##" that hides the id from view, so "##conf_min" is reported as "conf_min". An id
  // passed here must therefore start with those two characters.
  probe_item(id + 2);
  // The text is applied while it is being typed and once more when the box loses the keyboard
  // focus, even if that frame changed nothing.
  if (changed || ImGui::IsItemDeactivated()) app.apply_confidence_bound_text(maximum);
}

// The button toggles the popup. A press outside an open popup closes it at the
// end of that frame, so whether it was open is taken when the press starts.
std::string confidence_label(const LumenorApp& app) {
  // The part after "###" alone makes up the button's id, so the button stays the same widget while
  // its visible text changes with the bounds.
  return confidence_button_text(app.list.confidence_min, app.list.confidence_max) + "###conf";
}

void show_confidence_filter(LumenorApp& app) {
  const std::string label = confidence_label(app);
  // Must be computed with the same window and id stack as the `BeginPopup` below, which derives
  // its own id from the name.
  const ImGuiID popup_id = ImGui::GetID(kConfidencePopup);
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID was_open_key = ImGui::GetID("conf_popup_was_open");
  const bool clicked = ImGui::Button(label.c_str());
  probe_item("conf");
  // Kept in the window's storage because press and release usually fall in different frames. With
  // the popup open, the press stores true, the popup closes, and the click on release finds true
  // and leaves it closed. With the popup closed, the press stores false and the click opens it.
  if (ImGui::IsItemActivated()) memory->SetBool(was_open_key, ImGui::IsPopupOpen(popup_id, ImGuiPopupFlags_None));
  if (clicked && !memory->GetBool(was_open_key)) ImGui::OpenPopup(popup_id);

  // Places the popup's top left corner at the button's bottom left. The rectangle is that of the
  // last item, so no widget may come between the button and this line.
  ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y));
  ImGui::SetNextWindowSizeConstraints(ImVec2(points(app, kPopupMinWidth), 0.0f), ImVec2(FLT_MAX, FLT_MAX));
  if (!ImGui::BeginPopup(kConfidencePopup)) return;
  text("Confidence filter");
  ImGui::Separator();
  show_bound_box(app, "Min:", "##conf_min", "0.00", false);
  show_bound_box(app, "Max:", "##conf_max", "1.00", true);
  if (ImGui::SmallButton("Reset")) app.reset_confidence_filter();
  probe_item("Reset");
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

float button_width(const std::string& label) {
  // The `true` leaves out what follows "##", so that an id suffix does not widen the button. It
  // holds for small buttons as well, which give up only their vertical padding.
  return ImGui::CalcTextSize(label.c_str(), nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

std::string all_read_label() { return std::string(kIconCheck) + " All read"; }
std::string all_unread_label() { return std::string(kIconUndo) + " All unread"; }

constexpr const char* kUndoLabel = "Undo";

float bulk_buttons_width() {
  // The three buttons are measured as one group so that they move to a new row together. The
  // labels come from the same functions and constant that `show_bulk_buttons` draws, which keeps
  // the width in step with the buttons.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  return button_width(all_read_label()) + spacing + button_width(all_unread_label()) + spacing +
         button_width(kUndoLabel);
}

void show_bulk_buttons(LumenorApp& app) {
  if (ImGui::SmallButton(all_read_label().c_str())) app.mark_all_read();
  probe_item("All read");
  tooltip("Mark all read");
  ImGui::SameLine();
  if (ImGui::SmallButton(all_unread_label().c_str())) app.mark_all_unread();
  probe_item("All unread");
  tooltip("Mark all unread");
  ImGui::SameLine();
  ImGui::BeginDisabled(!app.can_undo_read());
  if (ImGui::SmallButton(kUndoLabel)) app.undo_read();
  ImGui::EndDisabled();
  probe_item("Undo");
  // A disabled item does not count as hovered by default, so `tooltip()` would stay silent while
  // there is nothing to undo.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Undo the last read change (Ctrl+Z)");
}

// The next group of the toolbar follows a separator on the same row when it
// fits before the right edge, and starts a new row when it does not.
void next_toolbar_group(float width) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // The separator needs one pixel with a spacing on each side. With the last item ending at 600, a
  // spacing of 8 and the right edge at 800, a group of up to 183 pixels stays on the row.
  // Otherwise nothing is done, and the next widget starts a new row as widgets do by default.
  if (ImGui::GetItemRectMax().x + 2.0f * spacing + 1.0f + width <= right) vertical_separator();
}

float checkbox_width(const char* label) {
  return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
}

constexpr const char* kSearchLibraryLabel = "Search the library";

constexpr const char* kIncludeOlderLabel = "Include older articles";

void show_include_older(LumenorApp& app) {
  ImGui::BeginDisabled(!app.library_usable());
  // The checkbox edits a copy, so that the change goes through `set_include_older` and not
  // straight into the list state.
  bool include = app.list.include_older;
  if (ImGui::Checkbox(kIncludeOlderLabel, &include)) app.set_include_older(include);
  ImGui::EndDisabled();
  probe_item(kIncludeOlderLabel);
}

std::string with_notes_label() { return std::string(kIconMemo) + " With notes"; }

// Without a library the toggle rests.
void show_library_toggle(LumenorApp& app) {
  ImGui::BeginDisabled(!app.library_usable());
  // The copy serves only to draw the box. A click calls the toggle and the copy is dropped; the
  // next frame reads the state again.
  bool searching = app.library_view.search_library;
  if (ImGui::Checkbox(kSearchLibraryLabel, &searching)) app.toggle_library_search();
  ImGui::EndDisabled();
  probe_item(kSearchLibraryLabel);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Search every article the library holds (L)");
  }
  // Called in each frame, not just on a click, because the search text can change too. The search
  // box is drawn earlier in the toolbar, so an edit made in this frame is already in place.
  app.search_library_if_changed();
}

void show_toolbar(LumenorApp& app) {
  // The sort box and the confidence filter write to `app.list` directly, so a change is found by
  // comparing with these values after the toolbar is drawn. That covers the popup's Reset button
  // as well as typed bounds.
  const SortMode sort_before = app.list.sort_mode;
  const float min_before = app.list.confidence_min;
  const float max_before = app.list.confidence_max;

  const bool search_edited = show_search_box(app);
  next_toolbar_group(checkbox_width(kSearchLibraryLabel));
  show_library_toggle(app);
  next_toolbar_group(sort_box_width());
  show_sort_box(app);
  next_toolbar_group(checkbox_width("Hide read"));
  ImGui::Checkbox("Hide read", &app.list.hide_read);
  probe_item("Hide read");
  next_toolbar_group(checkbox_width(with_notes_label().c_str()));
  ImGui::Checkbox(with_notes_label().c_str(), &app.list.with_notes);
  probe_item("With notes");
  next_toolbar_group(checkbox_width(kIncludeOlderLabel));
  show_include_older(app);
  next_toolbar_group(button_width(confidence_label(app)));
  show_confidence_filter(app);
  next_toolbar_group(bulk_buttons_width());
  show_bulk_buttons(app);

  // Hiding read articles keeps the page; the other controls start over.
  if (search_edited || app.list.sort_mode != sort_before || app.list.confidence_min != min_before ||
      app.list.confidence_max != max_before) {
    app.return_to_first_page();
  }
}

// ---- Lists

// The articles of the shown page.
EntryList page_slice(const EntryList& entries, std::uint64_t page) {
  // Both ends are clamped to the list, so a page past the end gives an empty list instead of
  // reading beyond it. Were `kPageSize` 20, page 2 of 45 entries would be [40, 45).
  const std::size_t first = std::min(entries.size(), static_cast<std::size_t>(page) * kPageSize);
  const std::size_t last = std::min(entries.size(), first + kPageSize);
  return EntryList(entries.begin() + static_cast<std::ptrdiff_t>(first),
                   entries.begin() + static_cast<std::ptrdiff_t>(last));
}

void show_pager(LumenorApp& app, bool starred, std::size_t entries, std::uint64_t page) {
  const std::uint64_t pages = LumenorApp::page_count(entries);
  ImGui::AlignTextToFramePadding();
  text(pager_label(starred, entries, page, pages));

  const std::string next = "Next " + std::string(kIconNext);
  const std::string prev = std::string(kIconPrev) + " Prev";
  const float gap = points(app, kPagerButtonGap);
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Right-aligns the two buttons. When the panel is too narrow the offset becomes 0, which
  // `SameLine` takes as "right after the previous item", so the buttons then follow the label.
  ImGui::SameLine(std::max(0.0f, right - button_width(next) - gap - button_width(prev)));
  ImGui::BeginDisabled(page == 0);
  if (ImGui::Button(prev.c_str())) app.go_prev_page();
  probe_item("Prev");
  ImGui::EndDisabled();
  ImGui::SameLine(0.0f, gap);
  // Pages count from 0, so the last one is `pages - 1`. Adding to `page` instead of subtracting
  // from `pages` also keeps the test right if there are no pages, where an unsigned subtraction
  // would wrap around.
  ImGui::BeginDisabled(page + 1 >= pages);
  if (ImGui::Button(next.c_str())) app.go_next_page();
  probe_item("Next");
  ImGui::EndDisabled();
}

// "Copy citations" at the heading's right end, for the whole list, and in
// the starred list "Save to Zotero" before it.
void show_list_citation_buttons(LumenorApp& app, bool zotero) {
  constexpr const char* kCopy = "Copy citations";
  constexpr const char* kZotero = "Save to Zotero###save_list_to_zotero";
  // Must add up the same buttons that are drawn below, or they would not end at the right edge.
  // The heading has to be the last item before this call, because the buttons join its row.
  float width = button_width(kCopy);
  if (zotero) width += button_width(kZotero) + ImGui::GetStyle().ItemSpacing.x;
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - width));
  if (zotero) {
    if (ImGui::SmallButton(kZotero)) app.save_starred_to_zotero();
    probe_item("Save starred to Zotero");
    tooltip("Save every starred article into Zotero");
    ImGui::SameLine();
  }
  if (ImGui::SmallButton(kCopy)) app.copy_list_citations();
  probe_item(kCopy);
  tooltip("Copy the citations of every article in this list");
}

void show_starred_view(LumenorApp& app) {
  heading(std::string(kIconStar) + " Starred Articles");
  show_list_citation_buttons(app, true);
  ImGui::Separator();
  const EntryList entries = app.starred_entries();
  // The page is settled against the current number of entries before anything uses it. The pager
  // and the slice share this value, so a click on Prev or Next shows other cards from the next
  // frame on.
  const std::uint64_t page = app.settle_page(kStarredListKey, entries.size());
  show_pager(app, true, entries.size(), page);
  if (entries.empty()) {
    ImGui::Dummy(ImVec2(0.0f, points(app, kEmptyStarredGap)));
    centred_label("No starred articles yet. Click " + std::string(kIconStarOutline) + " on any article to star it.");
    return;
  }
  ImGui::Dummy(ImVec2(0.0f, points(app, kListGap)));
  // These cards can come from several feeds, so no feed name is given and each card lists its
  // sources instead.
  render_article_list(app, page_slice(entries, page), "", true);
}

void show_library_search_view(LumenorApp& app) {
  heading(std::string(kIconSearch) + " Library search");
  ImGui::Separator();
  const EntryList entries = app.library_search_entries();
  const std::uint64_t page = app.settle_page(kLibrarySearchListKey, entries.size());
  show_pager(app, false, entries.size(), page);
  ImGui::Dummy(ImVec2(0.0f, points(app, kListGap)));
  if (entries.empty()) {
    // An empty list has two meanings here: the search was answered and found nothing, or no answer
    // has come yet.
    centred_label(app.library_view.answered_generation ? "No article of the library matches." : "Searching…");
    return;
  }
  render_article_list(app, page_slice(entries, page), "", true);
}

void show_all_feeds_view(LumenorApp& app) {
  heading("All feeds");
  ImGui::Separator();
  // Only the page is copied: clicks change the list after the cards are drawn.
  const EntryList& entries = app.all_feeds_entries();
  // `entries` refers to a list the app holds, so the count and the page's cards are taken before
  // `show_pager`, whose buttons act on the app. The reference is not used after that.
  const std::size_t count = entries.size();
  const std::uint64_t page = app.settle_page(kAllFeedsListKey, count);
  const EntryList cards = page_slice(entries, page);
  show_pager(app, false, count, page);
  ImGui::Dummy(ImVec2(0.0f, points(app, kListGap)));
  render_article_list(app, cards, "", true);
}

void show_feed_title_row(LumenorApp& app, const FeedView& view) {
  feed_text(app.text_shaper, view.title);
  if (!view.home) return;
  ImGui::SameLine();
  // A failure to open is ignored; the status line stays as it is.
  if (link(app, "Open site", "##open_site")) platform::open_url(*view.home);
  probe_item("Open site");
}

void show_feed_view(LumenorApp& app, FeedIndex feed) {
  // An index outside the feeds gives an empty name instead of an invalid access. The name is a
  // copy, so the view of it handed to the cards stays valid until their actions have been applied.
  const std::string name = feed < app.state.feeds.size() ? app.state.feeds[feed].name : std::string();
  show_feed_heading(app, name, app.list.selected_topic);
  if (app.can_copy_list_citations()) show_list_citation_buttons(app, false);
  ImGui::Separator();

  auto view = app.articles.feed_views.find(feed);
  // A feed without a view has nothing to sort or page, so the function ends here and offers a
  // fetch.
  if (view == app.articles.feed_views.end()) {
    text("No data loaded yet.");
    if (ImGui::Button("Fetch now")) app.request_fetch(feed);
    probe_item("Fetch now");
    return;
  }
  show_feed_title_row(app, view->second);
  if (app.articles.offline_feeds.contains(feed)) {
    auto fetched = app.articles.last_fetched.find(feed);
    const std::optional<Timestamp> when =
        fetched == app.articles.last_fetched.end() ? std::nullopt : std::optional(fetched->second);
    ImGui::TextColored(to_imvec4(kOfflineAmber), "%s", offline_notice(when).c_str());
    probe_item("offline");
  }
  ImGui::Dummy(ImVec2(0.0f, points(app, kListGap)));
  // Only the shown page is copied, before the pager: a click may recompute the memo.
  const EntryList& entries = app.filtered_sorted_entries(feed);
  const std::size_t count = entries.size();
  const std::uint64_t page = app.settle_page(feed, count);
  const EntryList cards = page_slice(entries, page);
  show_pager(app, false, count, page);
  ImGui::Dummy(ImVec2(0.0f, points(app, kListGap)));
  render_article_list(app, cards, name);
}

// ---- Cards

// What a click on a card asks for, applied after every card is drawn.
struct CardAction {
  enum class Kind { ToggleRead, ToggleStar, OpenLink, SendToNotion, Copy, CopyWithPrompt, Cite, SaveToZotero, SetNote };
  Kind kind;
  // Borrowed from the page's entries. It must stay valid until `render_article_list` has applied
  // the queued actions, which happens after all the cards are drawn.
  const EntryView* entry;
  // Filled for `SetNote` alone; the other kinds leave it empty.
  std::string note;
};

struct CardContext {
  LumenorApp& app;
  std::string_view feed_name;
  std::vector<CardAction>& actions;
  bool show_sources = false;
  const CardHighlights* highlights = nullptr;  // of the card being drawn
};

// Keeps text, wrapping and full-width items within the card's inner margin.
class CardContentRegion {
 public:
  CardContentRegion(float left_margin, float right) : window_(ImGui::GetCurrentWindow()), margin_(left_margin) {
    saved_work_ = window_->WorkRect.Max.x;
    saved_content_ = window_->ContentRegionRect.Max.x;
    // Both rectangles are narrowed because the toolkit reads them in different places: text
    // wrapping uses the work rectangle, the available content width the other. The left side is
    // handled by the indent, for which the margin must not be 0, since the toolkit takes 0 as its
    // default indent.
    window_->WorkRect.Max.x = right;
    window_->ContentRegionRect.Max.x = right;
    ImGui::Indent(margin_);
  }
  ~CardContentRegion() {
    // Undone before the card's frame is drawn and the next card measures its width; without this,
    // each card would come out narrower than the one before.
    ImGui::Unindent(margin_);
    window_->WorkRect.Max.x = saved_work_;
    window_->ContentRegionRect.Max.x = saved_content_;
  }
  CardContentRegion(const CardContentRegion&) = delete;
  CardContentRegion& operator=(const CardContentRegion&) = delete;

 private:
  ImGuiWindow* window_;
  float margin_;
  float saved_work_ = 0.0f;
  float saved_content_ = 0.0f;
};

void show_read_toggle(CardContext& card, const EntryView& entry, bool read) {
  FontScale text_size_14(kReadToggleTextSize / kFontSize);
  const std::string label = std::string(read ? kIconCheck : kIconCircle) + "##read";
  const ImVec2 text_size = ImGui::CalcTextSize(label.c_str(), nullptr, true);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const float minimum = points(card.app, kReadToggleMinSize);
  // The button grows with its text but never falls below the minimum, so switching between the two
  // icons does not shrink it under that size.
  const ImVec2 size(std::max(minimum, text_size.x + 2.0f * padding.x), std::max(minimum, text_size.y + 2.0f * padding.y));
  if (ImGui::Button(label.c_str(), size)) card.actions.push_back({CardAction::Kind::ToggleRead, &entry, {}});
  probe_item("read:" + entry.id);
  tooltip(read ? "Mark unread" : "Mark read");
}

void show_star_toggle(CardContext& card, const EntryView& entry, bool starred) {
  const std::string label = std::string(starred ? kIconStarFilled : kIconStarOutline) + "##star";
  if (ImGui::Button(label.c_str())) card.actions.push_back({CardAction::Kind::ToggleStar, &entry, {}});
  probe_item("star:" + entry.id);
  tooltip(starred ? "Unstar" : "Star");
}

// Toggles, the title wrapping beside them, and the date at the row's right end.
void show_title_row(CardContext& card, const EntryView& entry, bool read, bool starred) {
  const float row_left = ImGui::GetCursorScreenPos().x;
  const float row_top = ImGui::GetCursorScreenPos().y;
  const float right = ImGui::GetContentRegionMaxAbs().x;
  show_read_toggle(card, entry, read);
  // The read toggle's height serves as the row's height: the title's first line and the date are
  // both centred on it. `bottom` starts at the toggle and moves down if the title wraps further.
  const float row_height = ImGui::GetItemRectSize().y;
  float bottom = ImGui::GetItemRectMax().y;
  ImGui::SameLine();
  show_star_toggle(card, entry, starred);
  ImGui::SameLine();

  std::string date = entry.published ? minute_text(*entry.published) : std::string();
  if (card.app.entry_departed(entry)) date += date.empty() ? "no longer in the feed" : " \u00B7 no longer in the feed";
  // The date is measured before the title is drawn, at the small scale it will later have, so that
  // the title can wrap short of it. Without a date the title gets the full width.
  float date_width = 0.0f;
  if (!date.empty()) {
    FontScale small(kSmallTextScale);
    date_width = ImGui::CalcTextSize(date.c_str()).x + ImGui::GetStyle().ItemSpacing.x;
  }
  const float title_left = ImGui::GetCursorScreenPos().x;
  // Turns the screen distance into a wrap position local to the window. With the right edge at
  // 600, the title at 100 and 90 for the date, the title wraps after 410 pixels. The minimum of 1
  // keeps the position to the right of the cursor on a very narrow card.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, right - date_width - title_left));
  if (read) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::SetCursorScreenPos(ImVec2(title_left, row_top + std::max(0.0f, (row_height - ImGui::GetTextLineHeight()) / 2)));
  // The spans count bytes of the text stored with them in the highlights, so that text is drawn
  // and not the entry's own title.
  if (card.highlights) {
    highlighted_text(card.app.text_shaper, card.highlights->title_text, card.highlights->title,
                     card.highlights->title_glyphs,
                     ImGui::ColorConvertFloat4ToU32(accent(card.app.state)));
  } else {
    feed_text(card.app.text_shaper, card_title(entry));
  }
  probe_item("title:" + entry.id);
  if (read) ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  bottom = std::max(bottom, ImGui::GetItemRectMax().y);

  if (!date.empty()) {
    FontScale small(kSmallTextScale);
    const ImVec2 size = ImGui::CalcTextSize(date.c_str());
    ImGui::SetCursorScreenPos(ImVec2(right - size.x, row_top + std::max(0.0f, (row_height - size.y) / 2)));
    text(date);
    probe_item("date:" + entry.id);
  }
  // Drawing the date left the cursor near the top of the row. It is set below the toggle or the
  // wrapped title, whichever reaches lower, so that the next row does not overlap the title.
  ImGui::SetCursorScreenPos(ImVec2(row_left, bottom + ImGui::GetStyle().ItemSpacing.y));
}

void show_badge(float score) {
  const BadgeStyle style = confidence_badge(score);
  // The spaces at both ends are part of the measured text and so give the coloured box its side
  // padding.
  const std::string label = " " + std::to_string(style.percent) + "% confidence ";
  FontScale small(kSmallTextScale);
  const ImVec2 position = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(label.c_str());
  ImGui::GetWindowDrawList()->AddRectFilled(position, ImVec2(position.x + size.x, position.y + size.y),
                                            ImGui::ColorConvertFloat4ToU32(to_imvec4(style.background)), 2.0f);
  ImGui::TextColored(to_imvec4(style.text), "%s", label.c_str());
}

void show_link_row(CardContext& card, const EntryView& entry) {
  if (link(card.app, "Open", "##open")) card.actions.push_back({CardAction::Kind::OpenLink, &entry, {}});
  probe_item("open:" + entry.id);
  ImGui::SameLine();
  FontScale small(kSmallTextScale);
  const ImVec2 position = ImGui::GetCursorScreenPos();
  const float right = ImGui::GetContentRegionMaxAbs().x;
  // The address is cut off at the card's edge instead of wrapping, so the row keeps to one line.
  // The caller has to check that the entry has a link, since it is dereferenced here.
  ImGui::PushClipRect(position, ImVec2(right, position.y + ImGui::GetTextLineHeight()), true);
  text(*entry.link);
  ImGui::PopClipRect();
}

// "Send to Notion", resting while a push is out, and the article's push status.
void show_notion_controls(CardContext& card, const EntryView& entry) {
  const bool pending = card.app.notion_push_pending(entry.id);
  ImGui::BeginDisabled(pending);
  if (ImGui::Button("Send to Notion")) card.actions.push_back({CardAction::Kind::SendToNotion, &entry, {}});
  ImGui::EndDisabled();
  probe_item("notion:" + entry.id);
  ImGui::SameLine();
  const auto& statuses = card.app.notion.notion_push_status;
  if (auto found = statuses.find(entry.id); found != statuses.end() && !found->second.empty()) {
    // It wraps in what the copy buttons leave of the row.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The labels must match those that `show_actions_row` draws next. The status text wraps before
    // the space they need.
    const float copy_buttons =
        button_width("Copy") + spacing + button_width("Copy + Prompt") + spacing + button_width("Cite") + spacing;
    small_text(found->second, ImGui::GetContentRegionMax().x - copy_buttons);
    probe_item("notion_status:" + entry.id);
    // Leaves the cursor on the row whether or not a status was shown, because `show_actions_row`
    // draws "Copy" without a `SameLine` of its own before it.
    ImGui::SameLine();
  }
}

void show_actions_row(CardContext& card, const EntryView& entry) {
  show_notion_controls(card, entry);
  if (ImGui::Button("Copy")) card.actions.push_back({CardAction::Kind::Copy, &entry, {}});
  probe_item("copy:" + entry.id);
  ImGui::SameLine();
  if (ImGui::Button("Copy + Prompt")) card.actions.push_back({CardAction::Kind::CopyWithPrompt, &entry, {}});
  probe_item("copy_prompt:" + entry.id);
  ImGui::SameLine();
  if (ImGui::Button("Cite")) card.actions.push_back({CardAction::Kind::Cite, &entry, {}});
  probe_item("cite:" + entry.id);
  tooltip("Copy the citation (C)");
  ImGui::SameLine();
  ImGui::BeginDisabled(card.app.zotero_save_pending(entry.id));
  if (ImGui::Button("Save to Zotero")) card.actions.push_back({CardAction::Kind::SaveToZotero, &entry, {}});
  ImGui::EndDisabled();
  probe_item("zotero:" + entry.id);
  const auto& statuses = card.app.zotero.status;
  if (auto found = statuses.find(entry.id); found != statuses.end()) {
    small_text(found->second);
    probe_item("zotero_status:" + entry.id);
  }
}

void show_notes(CardContext& card, const EntryView& entry) {
  std::string note = card.app.paper_note(entry.id);
  const std::string header = std::string(kIconMemo) + " Notes###note-" + entry.id;
  // Sets the first state only: a section with a note starts open, one without starts closed. After
  // that the reader's own clicks decide, even when the note is later emptied or written.
  ImGui::SetNextItemOpen(!note.empty(), ImGuiCond_Once);
  const bool open = ImGui::TreeNodeEx(header.c_str(), ImGuiTreeNodeFlags_NoTreePushOnOpen);
  probe_item("note:" + entry.id);
  if (!open) return;
  ImGui::Indent();
  const ImVec2 size(-FLT_MIN, ImGui::GetTextLineHeight() * kNoteRows + 2.0f * ImGui::GetStyle().FramePadding.y);
  if (multiline_with_hint("##note_text", "Write a note…", note, size)) {
    // `note` is a local copy read from the app in each frame, so an edit has to be handed over in
    // the frame it happens. The text is moved away here and must not be used below.
    card.actions.push_back({CardAction::Kind::SetNote, &entry, std::move(note)});
  }
  probe_item("note_text:" + entry.id);
  ImGui::Unindent();
}

void show_summary(const CardContext& card, const EntryView& entry) {
  if (trim(entry.summary).empty()) return;
  const std::string header = "Summary###sum-" + entry.id;
  // The remembered state is forced on the header in each frame, and the header's answer is stored
  // again below. A click turns false into true in the same frame; if that were not stored, the
  // next frame would close the section again. The round trip also lets a change made outside the
  // card take effect.
  ImGui::SetNextItemOpen(summary_section_open(entry.id));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemInnerSpacing, ImVec2(0.0f, ImGui::GetStyle().ItemInnerSpacing.y));
  const bool open = ImGui::TreeNodeEx(header.c_str(), ImGuiTreeNodeFlags_NoTreePushOnOpen);
  ImGui::PopStyleVar();
  probe_item("sum:" + entry.id);
  set_summary_section_open(entry.id, open);
  // The style variable is popped and the state stored before this return, so a closed section
  // leaves nothing behind.
  if (!open) return;
  ImGui::Indent();
  ImGui::PushTextWrapPos(0.0f);
  if (card.highlights) {
    highlighted_text(card.app.text_shaper, card.highlights->summary, card.highlights->summary_spans,
                     card.highlights->summary_glyphs,
                     ImGui::ColorConvertFloat4ToU32(accent(card.app.state)));
  } else {
    feed_text(card.app.text_shaper, strip_html(entry.summary));
  }
  probe_item("summary_text:" + entry.id);
  ImGui::PopTextWrapPos();
  ImGui::Unindent();
}

// "by A, B, C et al.", every name in the tooltip.
void show_authors(LumenorApp& app, const EntryView& entry) {
  const AuthorLine line = author_line(entry);
  small_feed_text(app, "by " + line.shown);
  probe_item("author:" + entry.id);
  // The rectangle asked about is that of the small author line, the last item drawn.
  if (line.every.empty() || !ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * kAuthorTooltipEms);
  feed_text(app.text_shaper, line.every);
  probe_item("authors_tooltip:" + entry.id);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// "From A · B": the feeds that carry the paper.
void show_sources(LumenorApp& app, const EntryView& entry) {
  std::string sources;
  for (FeedIndex feed : app.paper_feeds(entry)) {
    // A feed index outside the current list is passed over, and the separator depends on what has
    // been collected so far, so a skipped feed leaves no stray dot.
    if (feed >= app.state.feeds.size()) continue;
    sources += sources.empty() ? "From " : " \u00B7 ";
    sources += app.state.feeds[feed].name;
  }
  if (!sources.empty()) small_feed_text(app, sources);
}

void show_card_body(CardContext& card, const EntryView& entry, bool read, bool starred) {
  show_title_row(card, entry, read, starred);
  // Rows without content are left out entirely, so the card's height varies; `show_card` measures
  // it from the cursor after the last row.
  if (const std::string& matched = card.app.library_match(entry); !matched.empty()) {
    small_text(with_emoji_glyphs(matched));
    probe_item("matched:" + entry.id);
  }
  if (card.show_sources) show_sources(card.app, entry);
  if (!entry.author.empty()) show_authors(card.app, entry);
  if (card.highlights && !card.highlights->matched_line.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, accent(card.app.state));
    small_text(with_emoji_glyphs(card.highlights->matched_line));
    ImGui::PopStyleColor();
    probe_item("matched:" + entry.id);
  }
  if (entry.confidence_score) show_badge(*entry.confidence_score);
  if (entry.link) show_link_row(card, entry);
  show_actions_row(card, entry);
  show_notes(card, entry);
  show_summary(card, entry);
}

// The frame is drawn behind the body once its height is known.
void show_card(CardContext& card, const EntryView& entry, bool focused) {
  LumenorApp& app = card.app;
  const bool read = app.entry_read(entry);
  const bool starred = app.entry_starred(entry);
  const ImVec2 margin(points(app, kCardMarginX), points(app, kCardMarginY));
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  const float right = top_left.x + ImGui::GetContentRegionAvail().x;

  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Channel 1 takes the body and channel 0 the frame. The merge puts channel 0 first, so the fill
  // ends up behind the text although it is drawn later.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  // The cards use the same labels, such as "##read" and "Copy"; the entry's id on the stack tells
  // their widgets apart. An entry must not appear twice on a page, or two cards would share their
  // ids.
  ImGui::PushID(entry.id.c_str());
  ImGui::SetCursorScreenPos(ImVec2(top_left.x, top_left.y + margin.y));
  {
    CardContentRegion region(margin.x, right - margin.x);
    show_card_body(card, entry, read, starred);
  }
  ImGui::PopID();
  // The cursor stands one item spacing below the last row, so that spacing is taken off before the
  // margin is added. With the last row ending at 200, a spacing of 4 and a margin of 8, the cursor
  // is at 204 and the card ends at 208.
  const float bottom = ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y + margin.y;

  draw->ChannelsSetCurrent(0);
  const ImVec2 bottom_right(right, bottom);
  const ImU32 thin_border = ImGui::GetColorU32(ImGuiCol_Border);
  const float rounding = points(app, kCardRounding);
  // Focus outranks the unread mark: a focused card is filled and has the thin border whether it
  // has been read or not.
  if (focused) {
    const Rgba fill = scale_linear(accent_color(app.state.color_theme, app.state.dark_mode), kCardFillFactor);
    draw->AddRectFilled(top_left, bottom_right, ImGui::ColorConvertFloat4ToU32(to_imvec4(fill)), rounding);
    draw->AddRect(top_left, bottom_right, thin_border, rounding);
  } else if (!read) {
    draw->AddRect(top_left, bottom_right, ImGui::ColorConvertFloat4ToU32(accent(app.state)), rounding, 0,
                  points(app, kUnreadBorder));
  } else {
    draw->AddRect(top_left, bottom_right, thin_border, rounding);
  }
  draw->ChannelsMerge();

  ImGui::SetCursorScreenPos(ImVec2(top_left.x, bottom));
  // The toolkit adds one item spacing after the dummy, so it is taken off here and the distance
  // between cards comes out at `kCardGap`.
  ImGui::Dummy(ImVec2(0.0f, points(app, kCardGap) - ImGui::GetStyle().ItemSpacing.y));
}

void apply(LumenorApp& app, std::string_view feed_name, CardAction& action) {
  // The action is not const because a note is moved out of it, so an action can be applied only
  // once.
  const EntryView& entry = *action.entry;
  switch (action.kind) {
    case CardAction::Kind::ToggleRead: app.toggle_read(entry.id); break;
    case CardAction::Kind::ToggleStar: app.toggle_star(entry.id); break;
    case CardAction::Kind::OpenLink: app.open_article_link(*entry.link); break;
    case CardAction::Kind::SendToNotion: app.send_to_notion(entry, feed_name); break;
    case CardAction::Kind::Copy: app.copy_entry(entry, feed_name, false); break;
    case CardAction::Kind::CopyWithPrompt: app.copy_entry(entry, feed_name, true); break;
    case CardAction::Kind::Cite: app.cite_entry(entry); break;
    case CardAction::Kind::SaveToZotero: app.save_to_zotero(entry); break;
    case CardAction::Kind::SetNote: app.set_note(entry.id, std::move(action.note)); break;
  }
}

// Another list, topic or page than last frame's starts at its top, newest cards first.
void scroll_to_top_for_new_place(LumenorApp& app) {
  // Must run inside the list's child window, since `SetScrollY` acts on the current window.
  // Without a list key the page counts as 0.
  const std::optional<std::uint64_t> key = app.current_list_key();
  ListView::Place place{key, app.list.selected_topic, key ? app.stored_page(*key) : 0};
  if (app.list.drawn_place != place) ImGui::SetScrollY(0.0f);
  app.list.drawn_place = std::move(place);
}

// Scrolls the list so that the card between `top` and `bottom` (screen
// positions) is in view; a card taller than the list shows its top.
void scroll_into_view(float top, float bottom) {
  const float view_top = ImGui::GetWindowPos().y;
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  if (top < view_top) {
    ImGui::SetScrollY(ImGui::GetScrollY() - (view_top - top));
  } else if (bottom > view_bottom) {
    // With a view from 100 to 500, a card from 450 to 650 scrolls the list by 150 and is then
    // wholly in view. A card from 200 to 900 would need 400, but the smaller value 100 stops the
    // scroll when its top reaches the top of the view.
    ImGui::SetScrollY(ImGui::GetScrollY() + std::min(bottom - view_bottom, top - view_top));
  }
}

// The keyboard focus stays on a card of this page; the focused card names itself below.
void settle_focus(ListView& list, std::size_t cards) {
  // If the page has fewer cards than before, the focus moves to its last card: index 7 on a page
  // of 5 becomes 4. An empty page clears it, which also avoids computing `cards - 1` from 0.
  if (list.focused_index && *list.focused_index >= cards) {
    list.focused_index = cards == 0 ? std::nullopt : std::optional<std::size_t>(cards - 1);
  }
  list.focused_entry_id.reset();
  list.focused_entry_link.reset();
}

}  // namespace

BadgeStyle confidence_badge(float score) {
  constexpr Rgb kWhite{255, 255, 255};
  constexpr Rgb kBlack{0, 0, 0};
  const int percent = bound_percent(score);
  // The colour follows the score itself, not the percentage shown. Both limits belong to the
  // higher band: 0.7 is green and 0.3 is amber, and whatever passes neither test is red.
  if (score >= 0.7f) return {{40, 140, 60}, kWhite, percent};
  if (score >= 0.3f) return {{210, 165, 30}, kBlack, percent};
  return {{180, 60, 60}, kWhite, percent};
}

std::string pager_label(bool starred, std::size_t entries, std::uint64_t page, std::uint64_t pages) {
  // `page` counts from 0 and is shown from 1. One entry reads "1 entry  |  page 1 / 1", while the
  // starred form is the same for any number.
  return std::to_string(entries) + (starred ? " starred" : entries == 1 ? " entry" : " entries") + "  |  page " + std::to_string(page + 1) +
         " / " + std::to_string(pages);
}

std::string_view empty_list_text(const AppState& state) {
  return state.feeds.empty() ? "Add a feed on the left to get started."
                             : "Select a feed on the left, or All feeds, to read its articles.";
}

std::string feed_heading(std::string_view feed_name, const std::optional<std::string>& topic) {
  std::string heading(feed_name);
  // Uses the same marker as `show_feed_heading`, so the string and the drawn heading agree.
  if (topic) heading += topic_marker() + *topic;
  return heading;
}

std::string offline_notice(const std::optional<Timestamp>& last_fetched) {
  return std::string(kIconWarning) + " Offline \u2014 cached data from " +
         (last_fetched ? minute_text(*last_fetched) : std::string("unknown time"));
}

void render_article_list(LumenorApp& app, const EntryList& entries, std::string_view feed_name, bool show_sources) {
  // Comes before the cards because the loop compares against the settled index and fills in the
  // focused card's id and link, both of which this call clears.
  settle_focus(app.list, entries.size());
  std::vector<CardAction> actions;
  const std::vector<CardHighlights>& highlights = app.page_highlights(entries);
  CardContext card{app, feed_name, actions, show_sources};
  ImGui::BeginChild("##article_list");
  scroll_to_top_for_new_place(app);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const bool focused = app.list.focused_index == k;
    if (focused) {
      app.list.focused_entry_id = entries[k]->id;
      app.list.focused_entry_link = entries[k]->link;
    }
    const float top = ImGui::GetCursorScreenPos().y;
    // The highlights can be fewer than the entries; a card without any falls back to its plain
    // title and summary.
    card.highlights = k < highlights.size() ? &highlights[k] : nullptr;
    show_card(card, *entries[k], focused);
    // Scrolls once, when the focus arrives at this card. Doing it in each frame would pull the
    // list back whenever the reader scrolls away from the focused card.
    if (focused && app.list.scrolled_to_focus != k) {
      scroll_into_view(top, ImGui::GetCursorScreenPos().y);
      app.list.scrolled_to_focus = k;
    }
  }
  // With no card focused the mark is dropped, so focusing the same card again later scrolls to it
  // again.
  if (!app.list.focused_index) app.list.scrolled_to_focus.reset();
  ImGui::EndChild();
  // Runs after `EndChild`, when no card is still to be drawn from the entries, and takes the
  // clicks in the order they were queued.
  for (CardAction& action : actions) apply(app, feed_name, action);
}

void show_central_panel(LumenorApp& app) {
  // What the top bar and the sidebar left of the viewport in this frame.
  const ImRect area = static_cast<ImGuiViewportP*>(ImGui::GetMainViewport())->GetBuildWorkRect();
  ImGui::SetNextWindowPos(area.Min);
  ImGui::SetNextWindowSize(area.GetSize());
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  // Pushed before `Begin`, which reads the rounding when it sets up the window, and popped after
  // `End`.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  if (ImGui::Begin("##central_panel", nullptr, kFlags)) {
    show_toolbar(app);
    ImGui::Separator();
    // The first condition that holds wins: a library search hides the starred list, which comes
    // before all feeds and the selected feed. The toolbar has already run, so a change made there
    // decides the view in this same frame.
    if (app.library_search_shown()) {
      show_library_search_view(app);
    } else if (app.list.show_starred) {
      show_starred_view(app);
    } else if (app.list.show_all_feeds) {
      show_all_feeds_view(app);
    } else if (app.state.selected_feed) {
      show_feed_view(app, *app.state.selected_feed);
    } else {
      centred_label(empty_list_text(app.state));
    }
  }
  // Must be called whatever `Begin` returned, so it stands outside the condition.
  ImGui::End();
  ImGui::PopStyleVar();
}

}  // namespace lumenor::ui
