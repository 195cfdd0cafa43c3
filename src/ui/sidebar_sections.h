#pragma once

// The part of the sidebar below the feed list, and the small drawing helpers
// the two sidebar files share.

#include <imgui.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/lumenor_app.h"
#include "ui/theme.h"

namespace lumenor::ui {

// The four collapsible sections and the buttons below them.
void show_sidebar_sections(LumenorApp& app);

// The settings' list of keyboard shortcuts: each key and what it does.
std::span<const std::pair<const char*, const char*>> keyboard_shortcuts();

namespace sidebar {

// Text size of "small text" in points.
inline constexpr float kSmallTextPoints = 13.0f;

// Text of the given size in points for the items drawn while it lives.
class TextSize {
 public:
  explicit TextSize(float points);
  ~TextSize();
  TextSize(const TextSize&) = delete;
  TextSize& operator=(const TextSize&) = delete;
};

// A label with a symbol in front, e.g. "💾 Save", and an optional ### identity.
std::string with_icon(std::string_view icon, std::string_view text, std::string_view id = {});

// A label of the symbol alone, with its ### identity.
std::string icon_label(std::string_view icon, std::string_view id);

// Vertical space of `points` at the interface scale.
void space(const LumenorApp& app, float points);
// A separator with `points` of space shared above and below it.
void spaced_separator(const LumenorApp& app, float points);
void tooltip_on_hover(const char* text);
void small_text(std::string_view text);
// Text in the strongest colour of the mode: headings of forms and popups.
void strong_text(const LumenorApp& app, std::string_view text);

// A feed's row text: its name, and the number of its extra URLs when it has any.
std::string feed_label(const FeedConfig& feed);
// The colour of the sync status line; none for the normal text colour.
std::optional<Rgb> sync_status_rgb(std::string_view status);

}  // namespace sidebar
}  // namespace lumenor::ui
