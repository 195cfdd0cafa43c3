// The sidebar: the feeds with their topics and edit forms, or, while it is
// hidden, a narrow strip of two buttons. The sections below the feed list
// are drawn by sidebar_sections.cpp.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/sidebar_commands.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/layout.h"
#include "ui/panels.h"
#include "ui/probe.h"
#include "ui/shaped_text.h"
#include "ui/sidebar_sections.h"
#include "ui/theme.h"

namespace lumenor::ui {

namespace sidebar {

// Scales the current window's font for as long as the object lives. The destructor sets the scale
// to 1 and not to the previous value, so these objects must not be nested, and each has to end
// before its window does.
TextSize::TextSize(float points) { ImGui::SetWindowFontScale(points / kFontSize); }
TextSize::~TextSize() { ImGui::SetWindowFontScale(1.0f); }

// ImGui takes a widget's identity from the part starting at ###, so the visible text can change
// while the widget stays the same one. For "Confirm" and "remove_feed" the label is the icon, a
// space and Confirm###remove_feed.
std::string with_icon(std::string_view icon, std::string_view text, std::string_view id) {
  std::string label(icon);
  label += ' ';
  label += text;
  if (!id.empty()) {
    label += "###";
    label += id;
  }
  return label;
}

std::string icon_label(std::string_view icon, std::string_view id) {
  std::string label(icon);
  label += "###";
  label += id;
  return label;
}

void space(const LumenorApp& app, float points) { ImGui::Dummy(ImVec2(0.0f, points * app.sidebar.ui_scale)); }

void spaced_separator(const LumenorApp& app, float points) {
  space(app, points / 2.0f);
  ImGui::Separator();
  space(app, points / 2.0f);
}

// Refers to the item drawn last, so it has to be called before the next widget; probe_item may
// come in between, as it draws nothing.
void tooltip_on_hover(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

void small_text(std::string_view text) {
  TextSize small(kSmallTextPoints);
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
}

void strong_text(const LumenorApp& app, std::string_view text) {
  const ImVec4 strongest = app.state.dark_mode ? ImVec4(1, 1, 1, 1) : ImVec4(0, 0, 0, 1);
  ImGui::PushStyleColor(ImGuiCol_Text, strongest);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

std::string feed_label(const FeedConfig& feed) {
  std::string label = with_emoji_glyphs(feed.name);
  if (!feed.extra_urls.empty()) label += " (+" + std::to_string(feed.extra_urls.size()) + ")";
  return label;
}

}  // namespace sidebar

namespace {

using namespace sidebar;

// The hidden and the full sidebar share one identity.
constexpr const char* kSidebarWindow = "##sidebar";
constexpr float kFieldWidth = 160.0f;
constexpr float kFeedToggleMinSize = 18.0f;
constexpr float kLabelFieldWidth = 120.0f;
constexpr const char* kExpressionHint = "battery OR (solar AND NOT lead)";
constexpr const char* kExpressionShortHelp = "Boolean expression: AND  OR  NOT  ( )\nCommas = OR  \u00B7  -word = NOT word";
constexpr const char* kExpressionHelp =
    "Boolean expression matched against title, summary, and URL.\n\n"
    "Operators (precedence: NOT > AND > OR):\n"
    "\u2022 battery OR solar     \u2192 either term\n"
    "\u2022 battery AND solid    \u2192 both required\n"
    "\u2022 NOT lead             \u2192 exclude\n"
    "\u2022 (battery OR solar) AND NOT lead\n\n"
    "Shorthands:\n"
    "\u2022 Commas = OR\n"
    "\u2022 -word or !word = NOT word";

// What the clicks of one frame leave for after the lists are drawn.
struct Deferred {
  std::optional<FeedIndex> fetch;
  // Removing at once would shift the topic indexes that the rest of the frame still uses.
  std::optional<std::pair<FeedIndex, std::size_t>> topic_removal;
};

// Feed 3 gives ids such as "toggle:3", and topic_probe appends the label, as in
// "topic:3:Batteries".
std::string feed_probe(std::string_view what, FeedIndex feed) { return std::string(what) + ":" + std::to_string(feed); }

std::string topic_probe(std::string_view what, FeedIndex feed, const std::string& label) {
  return feed_probe(what, feed) + ":" + label;
}

// A frame across the panel filled with `fill`, 8 points in from the sides
// and 6 from top and bottom, around what `content(inner_width)` draws.
template <class Content>
void filled_frame(const LumenorApp& app, ImU32 fill, Content&& content) {
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  const ImVec2 margin(points(app, 8.0f), points(app, 6.0f));
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The fill goes behind content whose height is known only once it is drawn.
  draw_list->ChannelsSplit(2);
  // Content is drawn into channel 1 and the fill later into channel 0; the merge puts channel 0
  // first, hence underneath.
  draw_list->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top_left.x + margin.x, top_left.y + margin.y));
  // The group turns all the content into one item, whose rectangle then gives the bottom edge of
  // the frame.
  ImGui::BeginGroup();
  content(width - 2.0f * margin.x);
  ImGui::EndGroup();
  const ImVec2 bottom_right(top_left.x + width, ImGui::GetItemRectMax().y + margin.y);
  draw_list->ChannelsSetCurrent(0);
  draw_list->AddRectFilled(top_left, bottom_right, fill);
  draw_list->ChannelsMerge();
  // The cursor returns to the corner so that one Dummy can claim the whole frame. What follows
  // starts below it, and the banner's probe records the full frame.
  ImGui::SetCursorScreenPos(top_left);
  ImGui::Dummy(ImVec2(width, bottom_right.y - top_left.y));
}

void white_text(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  probe_item(text);
}

// The self-update banner: a release on offer, or its download under way;
// nothing, and no room taken, in any other state.
void show_update_banner(LumenorApp& app) {
  if (const auto* available = std::get_if<update::Available>(&app.update_state)) {
    const std::string label = "Update " + available->tag + " available";
    filled_frame(app, IM_COL32(40, 100, 40, 255), [&](float inner_width) {
      white_text(label);
      const char* button = "Update & Restart";
      const float button_width = ImGui::CalcTextSize(button).x + 2.0f * ImGui::GetStyle().FramePadding.x;
      // At the right end of the row, or of a row of its own when the panel is too narrow for both.
      const float button_x = std::max(0.0f, inner_width - button_width);
      // The last item is the text just drawn. With an inner width of 300, a button of 110 and a
      // spacing of 8, button_x is 190, so a text of up to 182 pixels shares the row.
      if (ImGui::GetItemRectSize().x + ImGui::GetStyle().ItemSpacing.x <= button_x) {
        ImGui::SameLine(button_x);
      } else {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + button_x);
      }
      // Clicking replaces the state `available` points into; it is not read again.
      if (ImGui::SmallButton(button)) app.do_update();
      probe_item(button);
    });
  } else if (std::holds_alternative<update::Downloading>(app.update_state)) {
    filled_frame(app, IM_COL32(40, 70, 120, 255), [](float) { white_text("Downloading update\u2026"); });
  } else {
    return;
  }
  // The early return above keeps this probe and the gap to the two states that drew a banner.
  probe_item("update_banner");
  space(app, 4.0f);
}

void show_strip(LumenorApp& app) {
  const ImVec2 size(points(app, 32.0f), points(app, 28.0f));
  // The strip has no side padding, so a 32-point button in its 42 points gets 5 on either side.
  const float left = (ImGui::GetWindowWidth() - size.x) / 2.0f;
  space(app, 4.0f);
  ImGui::SetCursorPosX(left);
  if (ImGui::Button(icon_label(kIconStar, "strip_starred").c_str(), size)) app.toggle_starred(true);
  probe_item("strip_starred");
  tooltip_on_hover("Starred articles");
  space(app, 4.0f);
  ImGui::SetCursorPosX(left);
  // Without a selected feed the button is still drawn, but a click on it does nothing.
  if (ImGui::Button(icon_label(kIconSync, "strip_refresh").c_str(), size) && app.state.selected_feed) {
    app.request_fetch(*app.state.selected_feed);
  }
  probe_item("strip_refresh");
  tooltip_on_hover("Refresh feed");
}

// Places the next item on the current row when it fits, else on a new one.
void same_line_if_fits(float width) {
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= right) ImGui::SameLine();
}

bool any_mouse_press() {
  for (int button = 0; button < IM_ARRAYSIZE(ImGui::GetIO().MouseDown); ++button) {
    if (ImGui::IsMouseClicked(button)) return true;
  }
  return false;
}

bool any_key_press() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown); ++key) {
    // A duration of 0 marks the frame in which the key went down, so a key that is held does not
    // count again.
    if (io.KeysDown[key] && io.KeysDownDuration[key] == 0.0f) return true;
  }
  return !io.InputQueueCharacters.empty();
}

// "Remove" takes two presses, as the cache rebuild does; a press anywhere
// else, or a key, cancels the first.
void show_remove_button(LumenorApp& app) {
  const bool armed = app.sidebar.remove_feed_armed;
  const std::string remove = armed ? with_icon(kIconWarning, "Confirm", "remove_feed")
                                   : with_icon(kIconCross, "Remove", "remove_feed");
  same_line_if_fits(ImGui::CalcTextSize(remove.c_str(), nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x);
  if (armed) ImGui::PushStyleColor(ImGuiCol_Button, to_imvec4(kArmedRed));
  // It removes the feed whose list is shown, and there is none in the starred and All feeds lists.
  ImGui::BeginDisabled(!app.shown_feed());
  if (ImGui::Button(remove.c_str())) app.press_remove_feed();
  ImGui::EndDisabled();
  if (armed) ImGui::PopStyleColor();
  probe_item("remove_feed");
  if (armed) {
    tooltip_on_hover("Click again to remove this feed and its topics, or click elsewhere to cancel");
    if ((any_mouse_press() && !ImGui::IsItemHovered()) || any_key_press()) app.disarm_remove_feed();
  }
}

void show_list_head(LumenorApp& app) {
  ImGui::PushFont(heading_font());
  ImGui::TextUnformatted("Feeds");
  ImGui::PopFont();
  spaced_separator(app, 6.0f);

  if (ImGui::Button(with_icon(kIconSync, "Refresh").c_str()) && app.state.selected_feed) {
    app.request_fetch(*app.state.selected_feed);
  }
  probe_item("\U0001F504 Refresh");
  const std::string refresh_all = with_icon(kIconSync, "Refresh all");
  same_line_if_fits(ImGui::CalcTextSize(refresh_all.c_str(), nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x);
  if (ImGui::Button(refresh_all.c_str())) app.refresh_all();
  probe_item("Refresh all");
  tooltip_on_hover("Fetch every feed that is not up to date (Ctrl+R)");
  show_remove_button(app);
  space(app, 4.0f);

  // Starred wins over the all-feeds flag, so at most one of these two rows is highlighted at a
  // time.
  if (ImGui::Selectable("All feeds", app.list.show_all_feeds && !app.list.show_starred)) app.show_all_feeds_view();
  probe_item("All feeds");
  if (ImGui::Selectable(with_icon(kIconStar, "Starred").c_str(), app.list.show_starred)) app.toggle_starred(false);
  probe_item("\u2B50 Starred");
  space(app, 4.0f);
}

void show_feed_row(LumenorApp& app, FeedIndex feed, Deferred& deferred) {
  const bool expanded = app.sidebar.expanded_feeds.contains(feed);
  // At text size in the text colour: the two symbols differ only in their inner stroke.
  const std::string toggle = icon_label(expanded ? kIconCollapse : kIconExpand, "toggle");
  const float side = std::max(points(app, kFeedToggleMinSize), ImGui::GetFrameHeight());
  if (ImGui::Button(toggle.c_str(), ImVec2(side, side))) app.toggle_feed_expanded(feed);
  probe_item(feed_probe("toggle", feed));
  tooltip_on_hover(expanded ? "Collapse topics" : "Expand / manage topics");

  const std::string name = feed_label(app.state.feeds[feed]);
  const std::string edit = std::string(kIconPencil) + "###edit_feed";
  const float edit_width = ImGui::CalcTextSize(edit.c_str(), nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;

  ImGui::SameLine();
  const bool selected = app.shown_feed() == feed && !app.list.selected_topic.has_value();
  const std::size_t unread = app.unread_count(feed);
  // A failed feed is marked, with its cached articles' count when it has any.
  const bool failed = app.feed_failed(feed);
  const std::string unread_text = "(" + std::to_string(unread) + ")";
  const std::string count =
      failed ? std::string(kIconWarning) + (unread > 0 ? " " + unread_text : std::string()) : unread_text;
  const float count_width = ImGui::CalcTextSize(count.c_str()).x;
  const float name_width = std::max(1.0f, ImGui::GetContentRegionAvail().x - edit_width - count_width - 2.0f * spacing);
  // A name too long for the row is cut with an ellipsis; the tooltip names it whole.
  const std::string shown = fit_feed_label(app.text_shaper, name, name_width);
  if (feed_selectable(app.text_shaper, shown, "###feed", selected, ImVec2(name_width, 0.0f))) {
    if (auto fetch = app.select_feed(feed)) deferred.fetch = fetch;
  }
  probe_item(feed_probe("feed", feed));
  if (ImGui::IsItemHovered()) {
    const std::string status = app.feed_status_tooltip(feed);
    feed_tooltip(app.text_shaper, shown == with_emoji_glyphs(name) ? status : name + "\n" + status);
  }
  ImGui::SameLine();
  const ImVec4 count_color = failed       ? to_imvec4(kFailureRed)
                             : unread > 0 ? accent(app.state)
                                          : ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  ImGui::PushStyleColor(ImGuiCol_Text, count_color);
  ImGui::TextUnformatted(count.c_str());
  ImGui::PopStyleColor();
  probe_item(feed_probe("unread", feed));
  if (ImGui::IsItemHovered()) layout::wrapped_tooltip(app.feed_status_tooltip(feed));

  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - edit_width);
  if (ImGui::SmallButton(edit.c_str())) app.open_feed_edit(feed);
  probe_item(feed_probe("edit_feed", feed));
  tooltip_on_hover("Edit name / URL");
}

// A two-column grid of labelled fields, 4 points apart across and 2 down.
bool begin_form_grid(const LumenorApp& app, const char* id) {
  // BeginTable copies the cell padding, so the style can be popped right away. It applies on both
  // sides of the gap between columns: 2 points each make the 4.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(app, 2.0f), points(app, 1.0f)));
  const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
  ImGui::PopStyleVar();
  // EndTable may be called only when this is true.
  return open;
}

void form_label(const char* text, const char* help = nullptr) {
  // Leaves the cursor in the second column, so the widget drawn next becomes the field of this
  // label. The tooltip is asked for before the column changes, while the label is still the last
  // item.
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  if (help != nullptr) tooltip_on_hover(help);
  ImGui::TableNextColumn();
}

void show_feed_edit_form(LumenorApp& app, FeedIndex feed) {
  if (begin_form_grid(app, "feed_edit_form")) {
    form_label("Name");
    ImGui::SetNextItemWidth(points(app, kFieldWidth));
    ImGui::InputText("##name", &app.sidebar.edit_feed_name);
    probe_item("feed_edit:name");
    form_label("URL");
    ImGui::SetNextItemWidth(points(app, kFieldWidth));
    ImGui::InputTextWithHint("##url", "https://\u2026", &app.sidebar.edit_feed_url);
    probe_item("feed_edit:url");
    ImGui::EndTable();
  }
  // A disabled button ignores clicks, so saving needs no further check of the two fields here.
  ImGui::BeginDisabled(!both_filled(app.sidebar.edit_feed_name, app.sidebar.edit_feed_url));
  if (ImGui::Button(with_icon(kIconSave, "Save").c_str())) app.save_feed_edit(feed);
  ImGui::EndDisabled();
  probe_item("feed_edit:save");
  ImGui::SameLine();
  if (ImGui::SmallButton("Cancel")) app.cancel_feed_edit();
  probe_item("feed_edit:cancel");
}

// The label and expression fields that the edit and the add form share.
void topic_fields(LumenorApp& app, const char* grid_id, const char* label_hint, const char* help,
                  std::string_view probe_prefix) {
  // When the table is not open the fields are skipped, yet the calling form still draws its
  // buttons.
  if (!begin_form_grid(app, grid_id)) return;
  form_label("Label");
  ImGui::SetNextItemWidth(points(app, kLabelFieldWidth));
  ImGui::InputTextWithHint("##label", label_hint, &app.sidebar.topic_label_input);
  probe_item(std::string(probe_prefix) + ":label");
  form_label("Expression", help);
  ImGui::SetNextItemWidth(points(app, kFieldWidth));
  ImGui::InputTextWithHint("##expression", kExpressionHint, &app.sidebar.topic_keywords_input);
  probe_item(std::string(probe_prefix) + ":expression");
  ImGui::EndTable();
}

bool topic_fields_filled(const LumenorApp& app) {
  return both_filled(app.sidebar.topic_label_input, app.sidebar.topic_keywords_input);
}

// True when "Save" asked for the update, which waits until the topic list is drawn.
bool show_topic_edit_form(LumenorApp& app) {
  topic_fields(app, "topic_edit_form", "", kExpressionShortHelp, "topic_edit");
  ImGui::BeginDisabled(!topic_fields_filled(app));
  const bool save = ImGui::Button(with_icon(kIconSave, "Save").c_str());
  ImGui::EndDisabled();
  probe_item("topic_edit:save");
  ImGui::SameLine();
  if (ImGui::SmallButton("Cancel")) app.cancel_topic_edit();
  probe_item("topic_edit:cancel");
  return save;
}

void show_topic_add_form(LumenorApp& app, FeedIndex feed) {
  topic_fields(app, "topic_form", "e.g. Batteries", kExpressionHelp, "topic_form");
  ImGui::BeginDisabled(!topic_fields_filled(app));
  if (ImGui::Button("Add")) app.add_topic(feed);
  ImGui::EndDisabled();
  probe_item("topic_form:add");
  ImGui::SameLine();
  if (ImGui::SmallButton("Cancel")) app.cancel_topic_form();
  probe_item("topic_form:cancel");
}

void show_topic_row(LumenorApp& app, FeedIndex feed, std::size_t index, const TopicRule& topic, Deferred& deferred) {
  std::size_t total = 0, unread = 0;
  if (auto found = app.articles.topic_counts.find({feed, topic.label}); found != app.articles.topic_counts.end()) {
    std::tie(total, unread) = found->second;
  }
  const std::string count = "(" + std::to_string(unread) + "/" + std::to_string(total) + ")";
  // The two buttons keep the feed toggle's least size at the row's right end;
  // the label gives way, cut with an ellipsis.
  const float side = std::max(points(app, kFeedToggleMinSize), ImGui::GetFrameHeight());
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float buttons_x = ImGui::GetWindowContentRegionMax().x - 2.0f * side - spacing;
  const float room = buttons_x - ImGui::GetCursorPosX() - ImGui::CalcTextSize(count.c_str()).x - 2.0f * spacing;
  const std::string label = "  " + with_icon(kIconLabel, with_emoji_glyphs(topic.label));
  const std::string shown = fit_feed_label(app.text_shaper, label, std::max(1.0f, room));
  const bool selected = app.shown_feed() == feed && app.list.selected_topic == topic.label;
  if (feed_selectable(app.text_shaper, shown, "###topic", selected)) {
    if (auto fetch = app.select_topic(feed, topic.label)) deferred.fetch = fetch;
  }
  probe_item(topic_probe("topic", feed, topic.label));
  if (shown != label && ImGui::IsItemHovered()) feed_tooltip(app.text_shaper, topic.label);

  ImGui::SameLine();
  const ImVec4 colour = unread > 0 ? accent(app.state) : ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  ImGui::TextColored(colour, "%s", count.c_str());
  probe_item(topic_probe("topic_count", feed, topic.label));

  ImGui::SameLine(std::max(buttons_x, ImGui::GetCursorPosX()));
  TextSize small(11.0f);
  if (ImGui::Button((std::string(kIconPencil) + "###edit_topic").c_str(), ImVec2(side, side))) {
    app.open_topic_edit(feed, index);
  }
  probe_item(topic_probe("topic_edit", feed, topic.label));
  tooltip_on_hover("Edit topic");
  ImGui::SameLine();
  if (ImGui::Button((std::string(kIconTrash) + "###remove_topic").c_str(), ImVec2(side, side))) {
    deferred.topic_removal = std::pair(feed, index);
  }
  probe_item(topic_probe("topic_remove", feed, topic.label));
  tooltip_on_hover("Remove topic");
}

void show_topic_section(LumenorApp& app, FeedIndex feed, Deferred& deferred) {
  const bool all_selected = app.shown_feed() == feed && !app.list.selected_topic.has_value();
  if (ImGui::Selectable("  All###all", all_selected)) {
    if (auto fetch = app.select_whole_feed(feed)) deferred.fetch = fetch;
  }
  probe_item(feed_probe("all", feed));

  // A copy: the forms below may change the feed's topics.
  const std::vector<TopicRule> topics = app.state.feeds[feed].topics;
  std::optional<std::size_t> update;
  for (std::size_t index = 0; index < topics.size(); ++index) {
    ImGui::PushID(static_cast<int>(index));
    if (app.sidebar.editing_topic == std::pair(feed, index)) {
      if (show_topic_edit_form(app)) update = index;
    } else {
      show_topic_row(app, feed, index, topics[index], deferred);
    }
    ImGui::PopID();
  }
  if (update) app.update_topic(feed, *update);

  space(app, 2.0f);
  if (app.sidebar.topic_form_feed == feed) {
    show_topic_add_form(app, feed);
  } else {
    if (ImGui::Button("+ Add topic")) app.open_topic_form(feed);
    probe_item(feed_probe("add_topic", feed));
  }
}

void show_feed_list(LumenorApp& app, Deferred& deferred) {
  for (FeedIndex feed = 0; feed < app.state.feeds.size(); ++feed) {
    // Makes the ids shared by all feed rows, such as toggle and feed, distinct for each feed.
    ImGui::PushID(static_cast<int>(feed));
    if (app.sidebar.editing_feed == feed) {
      show_feed_edit_form(app, feed);
    } else {
      show_feed_row(app, feed, deferred);
    }
    // Independent of the edit form above, so the topics of a feed stay in view while its name is
    // edited.
    if (app.sidebar.expanded_feeds.contains(feed)) {
      ImGui::PushID("topics_indent");
      ImGui::Indent();
      show_topic_section(app, feed, deferred);
      ImGui::Unindent();
      ImGui::PopID();
    }
    space(app, 2.0f);
    ImGui::PopID();
  }
  if (deferred.topic_removal) app.remove_topic(deferred.topic_removal->first, deferred.topic_removal->second);
}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// The full panel: resizable to the right, never narrower than the minimum
// nor wider than half the window. The width the user dragged it to is kept in
// points in the state, so it follows the interface scale, comes back after
// the strip and after a restart.
std::optional<FeedIndex> show_full_panel(LumenorApp& app, const ImRect& free) {
  const float height = free.GetHeight();
  const float max_width = ImGui::GetMainViewport()->Size.x * layout::kSidebarMaxShare;
  const float min_width = std::min(points(app, layout::kSidebarMinWidth), max_width);
  ImGuiWindow* window = ImGui::FindWindowByName(kSidebarWindow);
  const float width_points = app.state.sidebar_width.value_or(layout::kSidebarDefaultWidth);
  const float wanted = std::clamp(points(app, width_points), min_width, max_width);
  ImGui::SetNextWindowPos(free.Min);
  if (window == nullptr || std::abs(window->Size.x - wanted) > 0.5f) {
    ImGui::SetNextWindowSize(ImVec2(wanted, height));
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, height), ImVec2(max_width, height));

  Deferred deferred;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  // The toolkit keeps a dragged edge inside the work area, which still
  // leaves out last frame's sidebar: the edge would jump past it on every
  // frame it is held. While the panel begins, the work area is what is free now.
  auto* viewport = static_cast<ImGuiViewportP*>(ImGui::GetMainViewport());
  const ImVec2 work_offset = std::exchange(viewport->WorkOffsetMin, viewport->BuildWorkOffsetMin);
  viewport->UpdateWorkRect();
  const bool open = ImGui::Begin(kSidebarWindow, nullptr, kPanelFlags);
  viewport->WorkOffsetMin = work_offset;
  viewport->UpdateWorkRect();
  if (open) {
    show_update_banner(app);
    show_list_head(app);
    show_feed_list(app, deferred);
    show_sidebar_sections(app);
  }
  const float width = ImGui::GetWindowWidth();
  // Only the user's dragging changes the remembered width, not a small
  // window's limit; it is saved once the mouse lets go.
  const bool dragging = ImGui::IsMouseDown(ImGuiMouseButton_Left);
  if (std::abs(width - wanted) > 0.5f || app.sidebar.width_drag_unsaved) {
    app.sidebar.width_drag_unsaved = dragging;
    app.set_sidebar_width(width / app.sidebar.ui_scale, dragging);
  }
  ImGui::End();
  ImGui::PopStyleVar();
  layout::take_left(width);
  return deferred.fetch;
}

void show_hidden_strip(LumenorApp& app, const ImRect& free) {
  // The strip has no Remove button, so a pending first press must not wait there for the panel to
  // return.
  app.disarm_remove_feed();
  const float width = points(app, layout::kSidebarStripWidth);
  ImGui::SetNextWindowPos(free.Min);
  ImGui::SetNextWindowSize(ImVec2(width, free.GetHeight()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, ImGui::GetStyle().WindowPadding.y));
  // The shared window name keeps the stored width of the full panel alive while the strip is
  // shown.
  if (ImGui::Begin(kSidebarWindow, nullptr, kPanelFlags | ImGuiWindowFlags_NoDecoration)) show_strip(app);
  ImGui::End();
  ImGui::PopStyleVar(2);
  layout::take_left(width);
}

}  // namespace

std::optional<FeedIndex> show_sidebar(LumenorApp& app) {
  // Taken before either form is drawn, since both shrink the free area.
  const ImRect free = layout::free_work_rect();
  if (!app.sidebar.sidebar_visible) {
    show_hidden_strip(app, free);
    // The strip starts its fetch itself, so there is no feed for the caller.
    return std::nullopt;
  }
  return show_full_panel(app, free);
}

}  // namespace lumenor::ui
