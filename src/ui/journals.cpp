/*
 * Draws the journal configuration window afresh each frame from app.journal_window: the journals
 * on the left, a draggable bar, and the form with its queue and status on the right. Text fields
 * and combo boxes write straight into the form's strings there, while button presses call methods
 * of LumenorApp. The one value kept outside the app's state is the list's width, which sits in
 * ImGui's window storage. show_journals_window() lays out the panes and must run within an ImGui
 * frame; journals_status_rgb() is a pure function that picks the status colour.
 */
#include "ui/journals.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <string>

#include "app/journal_form.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/probe.h"
#include "ui/shaped_text.h"
#include "ui/sidebar_sections.h"

namespace lumenor::ui {

using namespace sidebar;

namespace {

// Sizes before the interface scale is applied: show_journals_window() multiplies the window's by
// ui_scale, the others go through points().
constexpr float kDefaultWidth = 760.0f;
constexpr float kDefaultHeight = 480.0f;
constexpr float kMinWidth = 600.0f;
constexpr float kMinHeight = 360.0f;
constexpr float kListDefaultWidth = 220.0f;
constexpr float kListMinWidth = 140.0f;
constexpr float kSplitterWidth = 6.0f;
constexpr float kColumnGap = 8.0f;
constexpr float kRowGap = 4.0f;
constexpr float kSourceWidth = 120.0f;
constexpr float kAuthWidth = 80.0f;
constexpr std::array<const char*, 4> kSources{"crossref", "arxiv", "rss", "ieee"};
// The chosen string itself is stored in the form, and show_form() compares it with "none",
// "header" and "query", so a change here must be made there too.
constexpr std::array<const char*, 3> kAuthTypes{"none", "header", "query"};

void show_delete_button(LumenorApp& app, const JournalConfig& journal) {
  // Read before the button is drawn, so a press that arms the deletion changes the colour and
  // label from the next frame on.
  const bool armed = app.journal_window.journal_delete_armed == journal.short_name;
  ImGui::PushStyleColor(ImGuiCol_Button, armed ? to_imvec4(kArmedRed) : ImVec4(0, 0, 0, 0));
  const std::string label = armed ? with_icon(kIconWarning, "Confirm", "delete") : std::string(kIconTrash) + "###delete";
  const bool pressed = ImGui::SmallButton(label.c_str());
  ImGui::PopStyleColor();
  probe_item("jw:delete:" + journal.short_name);
  tooltip_on_hover(armed ? "Click again to delete, or click elsewhere to cancel" : "Remove this journal");
  if (pressed) app.press_journal_delete(journal.short_name);
}

void show_journal_row(LumenorApp& app, const JournalConfig& journal) {
  show_delete_button(app, journal);
  ImGui::SameLine();
  const bool subscribe = ImGui::SmallButton("Subscribe");
  probe_item("jw:subscribe:" + journal.short_name);
  tooltip_on_hover("Add the journal's harvested articles to your feeds");
  if (subscribe) app.subscribe_to_journal(journal);
  ImGui::SameLine();
  const bool editing = app.journal_window.editing_journal == journal.short_name;
  // The selectable gets what the two buttons leave of the line, held to at least 1 so that a
  // narrow list never asks for a zero or negative width.
  const ImVec2 row(std::max(1.0f, ImGui::GetContentRegionAvail().x), 0.0f);
  if (feed_selectable(app.text_shaper, journal_label(journal), "###journal", editing, row)) app.select_journal(journal);
  probe_item("jw:select:" + journal.short_name);
  // Passed through "%s" so that a percent sign in the journal's data is not read as a format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s \u00B7 %s", journal.source.c_str(), journal.api_base.c_str());
}

void show_list_panel(LumenorApp& app) {
  if (ImGui::Button(with_icon(kIconPlus, "New").c_str())) app.new_journal();
  probe_item("jw:new");
  ImGui::SameLine();
  if (ImGui::SmallButton(kIconSync.data())) app.refresh_journals();
  probe_item("jw:refresh");
  tooltip_on_hover("Refresh list");
  ImGui::Separator();
  ImGui::BeginChild("jw_list_scroll");
  // A copy: a click may change the list.
  const std::vector<JournalConfig> journals = app.journal_window.journals;
  for (std::size_t index = 0; index < journals.size(); ++index) {
    // The rows reuse the same widget labels, such as "Subscribe"; the index keeps their ImGui ids
    // apart, even if two journals share a short name.
    ImGui::PushID(static_cast<int>(index));
    show_journal_row(app, journals[index]);
    ImGui::PopID();
  }
  ImGui::EndChild();
}

// A draggable bar between the list and the form; the width lives in the
// window's storage, so it lasts while the program runs.
float list_width(const LumenorApp& app, float available) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // GetID() depends on the current window and id stack, so this and show_splitter() must both be
  // called directly in the journal window, outside its child panes, to reach the same entry.
  const ImGuiID id = ImGui::GetID("jw_list_width");
  const float stored = storage->GetFloat(id, points(app, kListDefaultWidth));
  // std::clamp needs an upper bound no lower than the lower one. With a minimum of 140 and only
  // 110 available, the bound is raised to 140 and the list is 140 wide.
  return std::clamp(stored, points(app, kListMinWidth), std::max(points(app, kListMinWidth), available));
}

void show_splitter(const LumenorApp& app, float width, float height) {
  ImGui::InvisibleButton("##jw_splitter", ImVec2(points(app, kSplitterWidth), height));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (ImGui::IsItemActive()) {
    // Adds this frame's mouse movement to the width as drawn: 220 moved by 5 stores 225, which
    // list_width() returns next frame. Only the minimum is applied here; list_width() applies the
    // maximum, and as `width` is already clamped, dragging past the limit does not build up.
    ImGui::GetStateStorage()->SetFloat(ImGui::GetID("jw_list_width"),
                                       std::max(points(app, kListMinWidth), width + ImGui::GetIO().MouseDelta.x));
  }
}

// Starts a table row, writes the label in the first column and leaves the cursor in the second,
// where the caller must draw its control.
void label_cell(const char* label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::TableNextColumn();
}

void text_row(const char* label, const char* id, std::string& value, bool fill) {
  label_cell(label);
  if (fill) ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText(id, &value);
  // Skips the leading "##", which `id` must therefore have: "##name" is probed as "jw:field:name".
  probe_item(std::string("jw:field:") + (id + 2));
}

template <std::size_t N>
void choice_row(const LumenorApp& app, const char* label, const char* id, float width,
                const std::array<const char*, N>& items, std::string& value) {
  label_cell(label);
  ImGui::SetNextItemWidth(points(app, width));
  // Unlike in text_row(), `id` comes without "##", since it also names the probes: "jw_source"
  // gives "jw_source:arxiv" for an item.
  const std::string combo_id = std::string("##") + id;
  // The preview is the value itself, so one that is not among the items is still shown and stays
  // until another is picked.
  if (ImGui::BeginCombo(combo_id.c_str(), value.c_str())) {
    for (const char* item : items) {
      if (ImGui::Selectable(item, value == item)) value = item;
      probe_item(std::string(id) + ":" + item);
    }
    ImGui::EndCombo();
  }
  probe_item(id);
}

void show_form(LumenorApp& app) {
  JournalWindow& form = app.journal_window;
  // ImGui pads both sides of a cell, so half the gap on each adds up to the whole between
  // neighbours: 8 becomes 4 + 4.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(app, kColumnGap) / 2, points(app, kRowGap) / 2));
  if (ImGui::BeginTable("jw_form", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
    text_row("Name:", "##name", form.journal_form_name, true);
    text_row("Short name:", "##short_name", form.journal_form_short_name, true);
    choice_row(app, "Source:", "jw_source", kSourceWidth, kSources, form.journal_form_source);
    text_row("API base URL:", "##api_base", form.journal_form_api_base, true);
    if (journal_form_shows_issn(form)) text_row("ISSN:", "##issn", form.journal_form_issn, false);
    text_row("Max results:", "##max_results", form.journal_form_max_results, false);
    choice_row(app, "Auth type:", "jw_auth_type", kAuthWidth, kAuthTypes, form.journal_form_auth_type);
    // The combo above has already stored its choice, so the rows below follow it in the same
    // frame. A hidden row's text is not cleared here.
    if (form.journal_form_auth_type != "none") {
      text_row("Auth env var:", "##auth_env_var", form.journal_form_auth_env_var, false);
    }
    if (form.journal_form_auth_type == "header") {
      text_row("Header name:", "##auth_header_name", form.journal_form_auth_header_name, false);
    }
    if (form.journal_form_auth_type == "query") {
      text_row("Query param:", "##auth_query_name", form.journal_form_auth_query_name, false);
    }
    if (journal_form_shows_categories(form)) {
      text_row("Categories:", "##arxiv_categories", form.journal_form_arxiv_categories, false);
      tooltip_on_hover("Comma-separated, e.g. cs.AI,cs.LG");
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void show_form_buttons(LumenorApp& app) {
  // Chosen once per frame: Cancel is still drawn in the frame where Save is pressed, whatever that
  // does to the edit.
  if (app.journal_window.editing_journal) {
    if (ImGui::Button(with_icon(kIconSave, "Save Changes").c_str())) app.save_journal_changes();
    probe_item("jw:save");
    ImGui::SameLine();
    if (ImGui::Button(with_icon(kIconCross, "Cancel").c_str())) app.cancel_journal_edit();
    probe_item("jw:cancel");
  } else {
    if (ImGui::Button(with_icon(kIconPlus, "Add to queue").c_str())) app.add_journal_to_queue();
    probe_item("jw:add");
  }
}

void show_queue(LumenorApp& app) {
  const auto& queue = app.journal_window.journal_queue;
  space(app, 6.0f);
  ImGui::Separator();
  strong_text(app, "Queue (" + std::to_string(queue.size()) + ")");
  // Removal waits until the loop is over, because `queue` refers to the live list and erasing
  // inside would shift the entries still to be drawn.
  std::optional<std::size_t> removal;
  for (std::size_t index = 0; index < queue.size(); ++index) {
    ImGui::PushID(static_cast<int>(index));
    if (ImGui::SmallButton(kIconCross.data())) removal = index;
    probe_item("jw:unqueue:" + std::to_string(index));
    ImGui::SameLine();
    feed_label_text(app.text_shaper, journal_label(queue[index]));
    ImGui::PopID();
  }
  if (removal) app.remove_queued_journal(*removal);
  space(app, 4.0f);
  if (ImGui::Button(with_icon(kIconOutbox, "Submit all").c_str())) app.submit_journal_queue();
  probe_item("jw:submit");
}

void show_status(LumenorApp& app) {
  const std::string& status = app.journal_window.journals_status;
  space(app, 6.0f);
  const std::optional<Rgb> colour = journals_status_rgb(status);
  // A colour is pushed even when the status has none of its own, so that the pop below always has
  // its match.
  ImGui::PushStyleColor(ImGuiCol_Text, colour ? to_imvec4(*colour) : ImGui::GetStyleColorVec4(ImGuiCol_Text));
  ImGui::TextWrapped("%s", status.c_str());
  ImGui::PopStyleColor();
  probe_item("jw:status");
}

void show_editing_area(LumenorApp& app) {
  strong_text(app, app.journal_window.editing_journal ? "Edit journal" : "Add journal");
  space(app, 4.0f);
  ImGui::BeginChild("jw_form_scroll");
  show_form(app);
  space(app, 8.0f);
  show_form_buttons(app);
  // Tested after the form's buttons have run, so a change they make to the queue or status shows
  // in the same frame.
  if (!app.journal_window.journal_queue.empty()) show_queue(app);
  if (!app.journal_window.journals_status.empty()) show_status(app);
  ImGui::EndChild();
}

}  // namespace

// Failure words are looked for first, so a text with both "failed" and a tick is red. The search
// is case-sensitive, and a text with neither, or an empty one, gives no colour.
std::optional<Rgb> journals_status_rgb(std::string_view status) {
  for (std::string_view failure : {"failed", "Conflict", "already exists", "required"}) {
    if (status.find(failure) != std::string_view::npos) return kFailureRed;
  }
  if (status.find("\u2713") != std::string_view::npos) return kSuccessGreen;
  return std::nullopt;
}

void show_journals_window(LumenorApp& app) {
  if (!app.journal_window.show_journals) return;
  const float scale = app.sidebar.ui_scale;
  ImGui::SetNextWindowSize(ImVec2(kDefaultWidth * scale, kDefaultHeight * scale), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(kMinWidth * scale, kMinHeight * scale), ImVec2(FLT_MAX, FLT_MAX));
  bool open = true;
  // Opaque: the cards behind would show through the stock translucent background.
  ImGui::SetNextWindowBgAlpha(1.0f);
  // ImGui wants End() even when Begin() returns false, as for a collapsed window, so only the
  // contents are conditional.
  if (ImGui::Begin("Journal Configuration", &open)) {
    const float height = ImGui::GetContentRegionAvail().y;
    // Holds back the minimum list width for the right side, so that the bar cannot be dragged over
    // the whole form.
    const float width = list_width(app, ImGui::GetContentRegionAvail().x - points(app, kListMinWidth));
    ImGui::BeginChild("jw_list", ImVec2(width, height));
    show_list_panel(app);
    ImGui::EndChild();
    ImGui::SameLine(0.0f, 0.0f);
    show_splitter(app, width, height);
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::BeginChild("jw_edit", ImVec2(0.0f, height));
    show_editing_area(app);
    ImGui::EndChild();
  }
  ImGui::End();
  // The close button only clears `open`; passing that on to the app is what makes the next frame
  // return early.
  if (!open) app.journal_window.show_journals = false;
}

}  // namespace lumenor::ui
