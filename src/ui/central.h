#pragma once

// The central panel's card list, and the texts and colours it shows, as pure
// functions that tests can call without a frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/lumenor_app.h"
#include "ui/theme.h"

namespace lumenor::ui {

// Draws one page of articles as cards in a scroll area filling the rest of
// the current window. The feed name is the source name the copy buttons use
// ("" in the starred list).
// With `show_sources`, each card names the feeds its paper came from.
void render_article_list(LumenorApp& app, const EntryList& entries, std::string_view feed_name,
                         bool show_sources = false);

struct BadgeStyle {
  Rgb background;
  Rgb text;
  int percent = 0;
};

// Green from 0.7, amber from 0.3, red below (and for a score that is not a number).
BadgeStyle confidence_badge(float score);

// "%Y-%m-%d %H:%M UTC"

std::string pager_label(bool starred, std::size_t entries, std::uint64_t page, std::uint64_t pages);

// What the central panel says while no list is chosen: to add a feed while
// there is none (an OPML import brings some), else to pick one.
std::string_view empty_list_text(const AppState& state);

// The feed's name, followed by the selected topic when there is one.
std::string feed_heading(std::string_view feed_name, const std::optional<std::string>& topic);

std::string offline_notice(const std::optional<Timestamp>& last_fetched);

}  // namespace lumenor::ui
