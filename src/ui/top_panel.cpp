// The top bar: sidebar toggle, product heading, what the list shows while the
// sidebar is hidden, and on the right the status line and the Notion identity.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/layout.h"
#include "ui/panels.h"
#include "ui/probe.h"
#include "ui/shaped_text.h"
#include "ui/sidebar_sections.h"
#include "ui/theme.h"

namespace lumenor::ui {
namespace {

constexpr float kMarginX = 8.0f;
constexpr float kMarginY = 4.0f;
// The stock dark visuals' faint background (premultiplied), and light grey.
constexpr Rgba kDarkFill{5, 5, 5, 0};
constexpr Rgb kLightFill{230, 230, 230};

// Puts the next item of the row at the vertical centre of the row.
void center_in_row(float row_top, float row_height, float item_height) {
  ImGui::SetCursorPosY(row_top + std::max(0.0f, (row_height - item_height) / 2.0f));
}

void vertical_separator(float row_top, float row_height) {
  ImGui::SameLine();
  center_in_row(row_top, row_height, row_height);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
}

void show_sidebar_toggle(LumenorApp& app, float row_top, float row_height) {
  const bool visible = app.sidebar.sidebar_visible;
  std::string label(visible ? kIconHideSidebar : kIconMenu);
  label += "###sidebar_toggle";
  center_in_row(row_top, row_height, ImGui::GetFrameHeight());
  if (ImGui::Button(label.c_str())) app.sidebar.sidebar_visible = !visible;
  probe_item("sidebar_toggle");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", visible ? "Hide sidebar" : "Show sidebar");
}

std::string shown_list_label(const LumenorApp& app) {
  if (app.list.show_starred) return std::string(kIconStar) + " Starred";
  if (app.list.show_all_feeds) return "All feeds";
  const auto& feeds = app.state.feeds;
  if (app.state.selected_feed && *app.state.selected_feed < feeds.size()) {
    return with_emoji_glyphs(feeds[*app.state.selected_feed].name);
  }
  return "No feed selected";
}

// The label ends before `right` (a window x), shortened with "…" when it is too long.
void show_text(LumenorApp& app, const std::string& text, float row_top, float row_height, float right,
               const char* probe_id) {
  ImGui::SameLine();
  center_in_row(row_top, row_height, ImGui::GetTextLineHeight());
  const float room = std::max(0.0f, right - ImGui::GetCursorPosX());
  feed_label_text(app.text_shaper, fit_feed_label(app.text_shaper, text, room));
  probe_item(probe_id);
}

constexpr Rgb kNoNameRed{211, 47, 47};
constexpr Rgb kNamedGreen{76, 175, 80};
constexpr const char* kIdentityPopup = "notion_identity_popup";
constexpr float kPopupMinWidth = 200.0f;
constexpr float kNameBoxWidth = 130.0f;
constexpr float kNameBoxHeight = 18.0f;

std::string notion_identity_label(const LumenorApp& app) {
  const auto& name = app.state.notion_assignee;
  return std::string(kIconDot) + " " + (name ? with_emoji_glyphs(*name) : std::string("Add name")) + "###notion_identity";
}

float notion_identity_width(const LumenorApp& app) {
  const std::string label = notion_identity_label(app);
  return ImGui::CalcTextSize(label.c_str(), nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

void show_identity_popup(LumenorApp& app) {
  const float scale = app.sidebar.ui_scale;
  ImGui::Dummy(ImVec2(kPopupMinWidth * scale, 0.0f));
  sidebar::space(app, 4.0f);
  sidebar::strong_text(app, "Notion identity");
  sidebar::space(app, 4.0f);
  ImGui::TextUnformatted("Your name (for Notion assign):");
  sidebar::space(app, 2.0f);

  // The box is 18 points tall: the frame padding makes up what the text leaves.
  const float padding_y = std::max(0.0f, (kNameBoxHeight * scale - ImGui::GetFontSize()) / 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, padding_y));
  ImGui::SetNextItemWidth(kNameBoxWidth * scale);
  ImGui::InputTextWithHint("##notion_name", "e.g. Dorvani", &app.notion.notion_name_input);
  ImGui::PopStyleVar();
  probe_item("notion:name");
  ImGui::SameLine();
  ImGui::BeginDisabled(!app.can_verify_notion_name());
  if (ImGui::Button("Verify")) app.verify_notion_name();
  ImGui::EndDisabled();
  probe_item("notion:verify");
  if (!app.notion.notion_status.empty()) {
    sidebar::space(app, 2.0f);
    sidebar::small_text(app.notion.notion_status);
    probe_item("notion:status");
  }
  app.forget_notion_name_when_cleared();
  sidebar::space(app, 4.0f);
}

// Red without a name, green with one; a click opens or closes the popup below it.
void show_notion_identity(LumenorApp& app, float row_top, float row_height) {
  const bool named = app.state.notion_assignee.has_value();
  center_in_row(row_top, row_height, ImGui::GetFrameHeight());
  ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(named ? kNamedGreen : kNoNameRed));
  const bool clicked = ImGui::Button(notion_identity_label(app).c_str());
  ImGui::PopStyleColor();
  probe_item("notion_identity");
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", named ? "Notion assignee set \u2014 click to change"
                                  : "No Notion assignee \u2014 click to add your name");
  }
  const ImVec2 anchor(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
  if (clicked) {
    if (ImGui::IsPopupOpen(kIdentityPopup)) {
      ImGui::CloseCurrentPopup();
    } else {
      ImGui::OpenPopup(kIdentityPopup);
    }
  }
  // Left edges aligned, unless that would push the popup out of the window:
  // the width it had last time keeps it inside.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID width_id = ImGui::GetID("notion_identity_popup_width");
  const float width = storage->GetFloat(width_id, (kPopupMinWidth + 2.0f * kMarginX) * app.sidebar.ui_scale);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float x = std::max(viewport->Pos.x, std::min(anchor.x, viewport->Pos.x + viewport->Size.x - width));
  ImGui::SetNextWindowPos(ImVec2(x, anchor.y));
  if (ImGui::BeginPopup(kIdentityPopup)) {
    // Escape closes it, as a click outside does; the name box gives up its edit first.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
    show_identity_popup(app);
    // The first frame of a popup measures before it has its size.
    if (!ImGui::IsWindowAppearing()) storage->SetFloat(width_id, ImGui::GetWindowWidth());
    ImGui::EndPopup();
  }
}

// Where the right group's items start, laid out right to left from the
// window's right edge, and the room the status line has: what the toggle, the
// heading and the identity button leave, less up to half of it for the label
// of the list shown beside the heading.
struct RightGroup {
  float status_x;
  float status_width;
  float separator_x;
  float notion_x;
};

RightGroup right_group_layout(const LumenorApp& app, float left_end, float list_label_width) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float notion_width = notion_identity_width(app);
  float room = right - left_end - notion_width - 1.0f - 2.0f * spacing;
  if (list_label_width > 0.0f) room -= std::min(list_label_width + spacing + 1.0f, room / 2.0f);
  const float status_width = std::clamp(ImGui::CalcTextSize(app.status.c_str()).x, 0.0f, std::max(0.0f, room));
  const float status_x = right - status_width;
  const float separator_x = status_x - spacing - 1.0f;
  return {status_x, status_width, separator_x, separator_x - spacing - notion_width};
}

void show_right_group(LumenorApp& app, const RightGroup& group, float row_top, float row_height) {
  ImGui::SameLine(group.notion_x);
  show_notion_identity(app, row_top, row_height);
  ImGui::SameLine(group.separator_x);
  center_in_row(row_top, row_height, row_height);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(group.status_x);
  center_in_row(row_top, row_height, ImGui::GetTextLineHeight());
  // A status longer than its room is cut; the tooltip holds it whole.
  const std::string shown = fit_feed_label(app.text_shaper, app.status, group.status_width);
  feed_label_text(app.text_shaper, shown);
  probe_item("status");
  if (shown != with_emoji_glyphs(app.status) && ImGui::IsItemHovered()) feed_tooltip(app.text_shaper, app.status);
}

}  // namespace

void show_top_panel(LumenorApp& app) {
  const float scale = app.sidebar.ui_scale;
  ImFont* heading = heading_font();
  const float row_height = std::max(ImGui::GetFrameHeight(), heading->FontSize);
  const ImVec2 margin(kMarginX * scale, kMarginY * scale);

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, app.state.dark_mode ? to_imvec4(kDarkFill) : to_imvec4(kLightFill));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse;
  // A side bar of the viewport: the panels below lay out in what is left.
  if (ImGui::BeginViewportSideBar("##top_panel", ImGui::GetMainViewport(), ImGuiDir_Up,
                                  row_height + 2.0f * margin.y, kFlags)) {
    const float row_top = ImGui::GetCursorPosY();
    show_sidebar_toggle(app, row_top, row_height);
    vertical_separator(row_top, row_height);

    ImGui::SameLine();
    ImGui::PushFont(heading);
    center_in_row(row_top, row_height, ImGui::GetTextLineHeight());
    ImGui::TextUnformatted("Lumenor");
    ImGui::PopFont();

    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float left_end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + spacing;
    const std::string list_label = app.sidebar.sidebar_visible ? std::string() : shown_list_label(app);
    const float list_label_width = list_label.empty() ? 0.0f : feed_label_width(app.text_shaper, list_label);
    const RightGroup right = right_group_layout(app, left_end, list_label_width);
    if (!app.sidebar.sidebar_visible) {
      vertical_separator(row_top, row_height);
      show_text(app, list_label, row_top, row_height, right.notion_x - spacing, "shown_list");
    }
    show_right_group(app, right, row_top, row_height);
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

}  // namespace lumenor::ui
