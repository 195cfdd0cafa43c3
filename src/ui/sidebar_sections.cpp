// Below the sidebar's feed list: the sections "Add Feed", "Manage URLs",
// "Settings" and "Sync", then the buttons that open the other windows.

#include "ui/sidebar_sections.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <optional>
#include <string>

#include "app/companion_token.h"
#include "app/sidebar_commands.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/layout.h"
#include "ui/probe.h"
#include "ui/theme.h"

namespace lumenor::ui {

// Draws the lower part of the sidebar afresh on every frame, inside the window that the full panel
// has already begun. A collapsing header decides whether its section's body runs at all. Text
// fields write straight into strings held by LumenorApp, and buttons and choices call its methods,
// so what is typed outlasts a collapsed section. The exception is the font size slider, whose
// value during a drag sits in the toolkit's window storage. Probes and tooltips refer to the item
// drawn just before them and must stay right behind it. Sync messages are coloured by their
// wording, with "failed" tested before the check mark.
std::optional<Rgb> sidebar::sync_status_rgb(std::string_view status) {
  if (status.find("failed") != std::string_view::npos) return kFailureRed;
  if (status.find("\u2713") != std::string_view::npos) return kSuccessGreen;
  return std::nullopt;
}

namespace {

using namespace sidebar;

// Each section starts collapsed; the toolkit remembers it by its identity.
bool section(std::string_view icon, std::string_view title, std::string_view id, const char* probe_id) {
  // with_icon puts the id after "###", and the toolkit hashes only that part, so the icon or title
  // can change without the section losing its open state.
  const bool open = ImGui::CollapsingHeader(with_icon(icon, title, id).c_str());
  // Probed whether open or not, and before the caller draws the body, while the header is still
  // the last item.
  probe_item(probe_id);
  return open;
}

void show_add_feed(LumenorApp& app) {
  ImGui::TextUnformatted("Name");
  // A width of zero would mean the default width; the tiny negative one stretches the field to the
  // right edge of the panel.
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##new_feed_name", &app.sidebar.new_feed_name);
  probe_item("add_feed:name");
  ImGui::TextUnformatted("URL");
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##new_feed_url", &app.sidebar.new_feed_url);
  probe_item("add_feed:url");
  if (ImGui::Button("Add###add_feed")) app.add_feed();
  probe_item("add_feed:add");
}

// A removed URL is taken out after the list is drawn.
std::optional<std::size_t> show_extra_urls(LumenorApp& app, const FeedConfig& feed) {
  // Only the index is noted during the loop: erasing at once would shift the URLs that the loop is
  // still walking through.
  std::optional<std::size_t> removal;
  ImGui::TextUnformatted("Extra URLs");
  for (std::size_t index = 0; index < feed.extra_urls.size(); ++index) {
    // Every remove button has the same icon as its label, so the index on the ID stack is what
    // tells them apart.
    ImGui::PushID(static_cast<int>(index));
    if (ImGui::SmallButton(kIconCross.data())) removal = index;
    probe_item("manage_urls:remove:" + std::to_string(index));
    tooltip_on_hover("Remove this URL");
    ImGui::SameLine();
    small_text(feed.extra_urls[index]);
    ImGui::PopID();
  }
  space(app, 4.0f);
  return removal;
}

void show_manage_urls(LumenorApp& app) {
  // A copy, so the bounds check and the removal below use one and the same index whatever the
  // calls in between do to the selection.
  const auto selected = app.state.selected_feed;
  if (!selected) {
    ImGui::TextWrapped("Select a feed to manage its URLs.");
    return;
  }
  // A selection pulled from another device may lie past the list: only the add row then.
  if (*selected < app.state.feeds.size()) {
    // A reference into the app's list. The removal comes last in this block because nothing may
    // read the feed through it once the list has been changed.
    const FeedConfig& feed = app.state.feeds[*selected];
    ImGui::TextUnformatted("Primary URL");
    small_text(feed.url);
    space(app, 4.0f);
    std::optional<std::size_t> removal;
    if (!feed.extra_urls.empty()) removal = show_extra_urls(app, feed);
    if (removal) app.remove_extra_url(*selected, *removal);
  }
  // Drawn for any selection, also one past the list; the button passes no index and leaves finding
  // the feed to add_extra_url().
  ImGui::TextUnformatted("Add URL to this feed:");
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##new_extra_url", &app.sidebar.new_extra_url);
  probe_item("manage_urls:url");
  if (ImGui::Button("Add URL")) app.add_extra_url();
  probe_item("Add URL");
}

void show_themes(LumenorApp& app) {
  // The position of a name is the numeric value of its ColorTheme, so the names must stay in the
  // order of the enumeration.
  for (std::uint8_t code = 0; code < std::size(kColorThemeNames); ++code) {
    const auto theme = static_cast<ColorTheme>(code);
    const std::string name(kColorThemeNames[code]);
    ImGui::TextColored(to_imvec4(accent_color(theme, app.state.dark_mode)), "%s", kIconDot.data());
    ImGui::SameLine();
    // The part before "###" is what the row shows, with two spaces of indent; the part after it
    // gives each row its own identity.
    if (ImGui::Selectable(("  " + name + "###theme_" + name).c_str(), app.state.color_theme == theme)) {
      app.set_color_theme(theme);
    }
    probe_item("theme:" + name);
  }
}

void show_cache_button(LumenorApp& app) {
  // Both labels end in the same "###clear_cache", so the button stays one item for the toolkit
  // while its wording changes between the first and the second press.
  const std::string label = app.sidebar.clear_cache_armed
                                ? with_icon(kIconWarning, "Confirm clear cache", "clear_cache")
                                : with_icon(kIconTrash, "Clear feed cache & rebuild", "clear_cache");
  if (ImGui::Button(label.c_str())) app.press_clear_cache();
  probe_item("clear_cache");
  // Also right after the arming click.
  if (app.sidebar.clear_cache_armed) {
    ImGui::SameLine();
    if (ImGui::SmallButton("Cancel###clear_cache_cancel")) app.cancel_clear_cache();
    probe_item("clear_cache:cancel");
  }
}

void show_shortcuts() {
  // EndTable may be called only when BeginTable returned true, hence the return before anything is
  // drawn.
  if (!ImGui::BeginTable("shortcuts", 2, ImGuiTableFlags_SizingFixedFit)) return;
  for (auto [key, description] : keyboard_shortcuts()) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // The mono font covers the key column only; it is popped before the description is drawn.
    ImGui::PushFont(mono_font());
    ImGui::TextUnformatted(key);
    ImGui::PopFont();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(description);
  }
  ImGui::EndTable();
}

constexpr std::uint64_t kAutoRefreshChoices[] = {0, 15, 30, 60};

// Also labels intervals that are not among the choices: a stored 45 reads "Every 45 minutes" in
// the closed box, and no row is then marked as selected. Zero gives "Off".
std::string auto_refresh_label(std::uint64_t minutes) {
  return minutes == 0 ? std::string("Off") : "Every " + std::to_string(minutes) + " minutes";
}

void show_auto_refresh(LumenorApp& app) {
  ImGui::TextUnformatted("Automatic refresh:");
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string current = auto_refresh_label(app.state.auto_refresh_minutes);
  const bool open = ImGui::BeginCombo("##auto_refresh", current.c_str());
  probe_item("auto_refresh");
  // EndCombo belongs only to an open list. The probe comes before this return so that the closed
  // box is reported too.
  if (!open) return;
  for (std::uint64_t minutes : kAutoRefreshChoices) {
    const std::string label = auto_refresh_label(minutes);
    if (ImGui::Selectable(label.c_str(), minutes == app.state.auto_refresh_minutes)) app.set_auto_refresh(minutes);
    probe_item("auto_refresh:" + label);
  }
  ImGui::EndCombo();
}

// How long the library keeps articles that are neither starred nor annotated.
void show_retention(LumenorApp& app) {
  ImGui::TextUnformatted("Keep other articles:");
  ImGui::SetNextItemWidth(-FLT_MIN);
  // The enumeration value serves as an index into kRetentionLabels, so the labels must follow its
  // order and cover each value it can hold.
  const auto current = static_cast<std::size_t>(app.library_view.retention);
  // Only the box is disabled, which keeps it from being clicked open while the library is not
  // usable. The scope ends before the early return, so it is balanced on both paths.
  ImGui::BeginDisabled(!app.library_usable());
  const bool open = ImGui::BeginCombo("##retention", kRetentionLabels[current].data());
  ImGui::EndDisabled();
  probe_item("retention");
  if (!open) return;
  for (std::size_t choice = 0; choice < std::size(kRetentionLabels); ++choice) {
    const std::string label(kRetentionLabels[choice]);
    if (ImGui::Selectable(label.c_str(), choice == current)) app.set_retention(static_cast<Retention>(choice));
    probe_item("retention:" + label);
  }
  ImGui::EndCombo();
}

void show_citation_format(LumenorApp& app) {
  ImGui::TextUnformatted("Citation format:");
  ImGui::SetNextItemWidth(-FLT_MIN);
  const bool open = ImGui::BeginCombo("##citation_format", name_of(app.state.citation_format).data());
  probe_item("citation_format");
  if (!open) return;
  // As with the themes, the position in the name table is the value of the format.
  for (std::size_t code = 0; code < std::size(kCitationFormatNames); ++code) {
    const auto format = static_cast<CitationFormat>(code);
    const std::string label(kCitationFormatNames[code]);
    if (ImGui::Selectable(label.c_str(), format == app.state.citation_format)) app.set_citation_format(format);
    probe_item("citation_format:" + label);
  }
  ImGui::EndCombo();
}

void show_opml(LumenorApp& app) {
  ImGui::TextUnformatted("Subscriptions (OPML file):");
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##opml_path", &app.sidebar.opml_path);
  probe_item("opml_path");
  // Import and export take no path argument; the field above is shared by both.
  if (ImGui::Button("Import OPML")) app.import_opml();
  probe_item("Import OPML");
  ImGui::SameLine();
  if (ImGui::Button("Export OPML")) app.export_opml();
  probe_item("Export OPML");
}

// The token is typed into a masked box; only its last characters are ever shown.
void show_companion_token(LumenorApp& app) {
  // The typed text and the token in use are separate strings: editing the field leaves the token
  // shown above as it is until a button acts on it.
  CompanionAccess& access = app.companion_access;
  ImGui::TextUnformatted("Companion token");
  small_text(access.token.empty() ? std::string("None: a companion on this machine needs none.")
                                  : "Sent to the companion: " + masked_token(access.token));
  space(app, 2.0f);
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint("##companion_token", "paste your token", &access.token_input,
                           ImGuiInputTextFlags_Password);
  probe_item("companion_token:input");
  if (ImGui::Button("Save token")) app.save_companion_token();
  probe_item("companion_token:save");
  // Forget is offered only while there is a token, and the check runs after the Save button has
  // been handled.
  if (!access.token.empty()) {
    ImGui::SameLine();
    if (ImGui::SmallButton("Forget###companion_token_forget")) app.forget_companion_token();
    probe_item("companion_token:forget");
  }
  if (!access.token_status.empty()) small_text(access.token_status);
}

void show_settings(LumenorApp& app) {
  // The checkbox flips this local copy, so the app's own value changes only through
  // set_dark_mode().
  bool dark = app.state.dark_mode;
  if (ImGui::Checkbox(with_icon(kIconMoon, "Dark mode", "dark_mode").c_str(), &dark)) app.set_dark_mode(dark);
  probe_item("dark_mode");
  space(app, 6.0f);
  ImGui::TextUnformatted("Color theme:");
  space(app, 2.0f);
  show_themes(app);
  space(app, 4.0f);

  ImGui::TextUnformatted("Font size:");
  float scale = app.sidebar.ui_scale;
  const float reset_width = ImGui::CalcTextSize("Reset").x + 2.0f * ImGui::GetStyle().FramePadding.x;
  // The slider takes what the Reset button leaves: with 200 pixels available, a button of 50 and a
  // spacing of 8 it gets 142. The floor of 1 matters because the toolkit gives zero and negative
  // widths other meanings.
  ImGui::SetNextItemWidth(std::max(1.0f, ImGui::GetContentRegionAvail().x - reset_width - ImGui::GetStyle().ItemSpacing.x));
  // While dragged the slider shows its own value; the interface takes it when
  // the slider is let go, so the rebuilt fonts do not move it under the pointer.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID dragged_key = ImGui::GetID("font_size_dragged");
  // The name must match the slider's label below, drawn at the same ID level, or the drag is not
  // recognised. Dragging from 1.00 to 1.25 reads 1.25 back from storage on each frame while
  // ui_scale is still 1.00.
  if (ImGui::GetActiveID() == ImGui::GetID("##font_size")) scale = memory->GetFloat(dragged_key, scale);
  ImGui::SliderFloat("##font_size", &scale, kUiScaleMin, kUiScaleMax, "%.2f");
  // Stored on idle frames as well, so a new drag starts from the current scale and not from where
  // the last one ended.
  memory->SetFloat(dragged_key, scale);
  // Asks about the last item, so no other widget may come between it and the slider. On the frame
  // of release the scale still holds the dragged value read from storage.
  if (ImGui::IsItemDeactivatedAfterEdit()) app.set_ui_scale(scale);
  probe_item("font_size");
  ImGui::SameLine();
  if (ImGui::SmallButton("Reset")) app.set_ui_scale(kUiScaleDefault);
  probe_item("font_size:reset");

  space(app, 6.0f);
  ImGui::Separator();
  show_auto_refresh(app);
  space(app, 6.0f);
  show_retention(app);
  space(app, 6.0f);
  show_citation_format(app);
  space(app, 6.0f);
  ImGui::Separator();
  show_opml(app);
  space(app, 6.0f);
  ImGui::Separator();
  show_companion_token(app);

  space(app, 6.0f);
  ImGui::Separator();
  ImGui::TextUnformatted("Feed cache");
  small_text(
      "Deletes the on-disk cache and refetches every feed. Use this if article metadata (e.g. confidence scores) "
      "looks stale after an update.");
  space(app, 2.0f);
  show_cache_button(app);

  space(app, 6.0f);
  ImGui::Separator();
  ImGui::TextUnformatted("Keyboard shortcuts");
  show_shortcuts();
}

void show_device_id_form(LumenorApp& app) {
  ImGui::TextUnformatted("Your device ID:");
  // The ID gives way to the copy button: shortened, with the whole ID on hover.
  const float button_width =
      ImGui::CalcTextSize(kIconClipboard.data()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
  // Worked out before the mono font is pushed, because the copy button is measured and drawn in
  // the ordinary font.
  const float room = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x - button_width;
  ImGui::PushFont(mono_font());
  ImGui::TextUnformatted(layout::fit_with_ellipsis(app.state.device_id, room).c_str());
  ImGui::PopFont();
  probe_item("sync:device_id");
  tooltip_on_hover(app.state.device_id.c_str());
  ImGui::SameLine();
  // The clipboard hook may be unset; a click then does nothing.
  if (ImGui::SmallButton(kIconClipboard.data()) && app.clipboard) app.clipboard(app.state.device_id);
  probe_item("sync:copy_device_id");
  tooltip_on_hover("Copy to clipboard");
  space(app, 4.0f);
  if (ImGui::Button(with_icon(kIconUp, "Push my state").c_str())) app.do_sync_push();
  probe_item("sync:push");
  space(app, 4.0f);
  spaced_separator(app, 6.0f);
  space(app, 4.0f);

  ImGui::TextUnformatted("Peer device ID:");
  // A reference to the same string that the text field below edits: picking a recent peer fills
  // the field, and typing changes what the combo shows.
  const std::string& peer = app.sync.peer_id_input;
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (ImGui::BeginCombo("##peer_id_combo", peer.empty() ? "\u2014 select or type \u2014" : peer.c_str())) {
    for (std::size_t index = 0; index < app.state.recent_peer_ids.size(); ++index) {
      const std::string& recent = app.state.recent_peer_ids[index];
      // The index keeps rows apart even if two recent IDs are equal.
      ImGui::PushID(static_cast<int>(index));
      if (ImGui::Selectable(recent.c_str(), recent == app.sync.peer_id_input)) app.sync.peer_id_input = recent;
      probe_item("sync:peer:" + recent);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  probe_item("sync:peer_combo");
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##peer_id_input", &app.sync.peer_id_input);
  probe_item("sync:peer_input");
  tooltip_on_hover("Type a peer device ID or select one above");
  if (ImGui::Button(with_icon(kIconDown, "Pull from peer").c_str())) app.do_sync_pull();
  probe_item("sync:pull");
}

void show_named_sync_form(LumenorApp& app, const std::string& name) {
  // The name is a reference into the app's state, and it is read here, before the button below can
  // run a sync.
  ImGui::Text("Syncing as: %s", name.c_str());
  space(app, 4.0f);
  if (ImGui::Button(with_icon(kIconSync, "Sync", "sync_now").c_str())) app.do_sync();
  probe_item("sync:sync");
  space(app, 4.0f);
  // Each line takes room only once there is something to report.
  if (!app.sync.sync_last_updated.empty()) small_text("Last updated: " + app.sync.sync_last_updated);
  if (!app.sync.sync_updated_by.empty()) small_text("Updated by: " + app.sync.sync_updated_by);
}


void show_sync(LumenorApp& app) {
  // A set assignee selects syncing under that name; without one, state is exchanged by device ID
  // through separate push and pull.
  if (app.state.notion_assignee) {
    show_named_sync_form(app, *app.state.notion_assignee);
  } else {
    show_device_id_form(app);
  }
  space(app, 4.0f);
  if (!app.sync.sync_status.empty()) {
    const std::optional<Rgb> colour = sync_status_rgb(app.sync.sync_status);
    // A message that is neither a failure nor a success pushes the current text colour again, so
    // the pop below always has its match.
    ImGui::PushStyleColor(ImGuiCol_Text, colour ? to_imvec4(*colour) : ImGui::GetStyleColorVec4(ImGuiCol_Text));
    // Passed through "%s" so that a percent sign in the message is not taken for a format.
    ImGui::TextWrapped("%s", app.sync.sync_status.c_str());
    ImGui::PopStyleColor();
    probe_item("sync:status");
  }
}

void show_journals_button(LumenorApp& app) {
  if (ImGui::Button(with_icon(kIconBooks, "Journals\u2026").c_str())) app.open_journals_window();
  // The probe name spells out its own emoji and does not follow the icon constant, so a change of
  // icon leaves the name as it is.
  probe_item("\U0001F4DA Journals\u2026");
}

}  // namespace

std::span<const std::pair<const char*, const char*>> keyboard_shortcuts() {
  // Static, because the returned span only points at the table and must stay valid after the call.
  // These are texts for display; editing them changes no key handling.
  static constexpr std::pair<const char*, const char*> kShortcuts[] = {
      {"J / K", "next / prev article"}, {"N / P", "next / prev page"}, {"O", "open article link"},
      {"R", "toggle read"},             {"S", "toggle star"},          {"F", "focus search"},
      {"H", "toggle hide read"},        {"Z", "toggle summary"},       {"C", "cite article"},
      {"L", "search the library"},      {"Ctrl+R", "refresh all feeds"}, {"Ctrl+Z", "undo read change"},
      {"Ctrl+C", "copy article"},
  };
  return kShortcuts;
}

// Must run while the sidebar window is open for drawing; the full panel calls it right after the
// feed list.
void show_sidebar_sections(LumenorApp& app) {
  ImGui::Separator();
  if (section(kIconPlus, "Add Feed", "add_feed_panel", "\u2795 Add Feed")) show_add_feed(app);
  if (section(kIconLink, "Manage URLs", "manage_urls_panel", "\U0001F517 Manage URLs")) show_manage_urls(app);
  ImGui::Separator();
  if (section(kIconGear, "Settings", "settings_panel", "\u2699 Settings")) show_settings(app);
  if (section(kIconSync, "Sync", "sync_panel", "\U0001F504 Sync")) show_sync(app);

  // U+FE0F, the emoji variation selector, is appended to the pencil, and the probe name below
  // carries it too. The joined string is a temporary that lives until the button call is done.
  if (ImGui::Button(with_icon(std::string(kIconPencil) + "\uFE0F", "Analysis Prompt\u2026").c_str())) {
    app.open_prompt_editor();
  }
  probe_item("\u270F\uFE0F Analysis Prompt\u2026");
  space(app, 4.0f);
  show_journals_button(app);
}

}  // namespace lumenor::ui
