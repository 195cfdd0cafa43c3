#pragma once

// The drawing functions of the window, one file each; `update` calls them in
// this order every frame.

#include <optional>

#include "app/lumenor_app.h"

namespace lumenor::ui {

// A length in points at the interface scale, in pixels.
inline float points(const LumenorApp& app, float value) { return value * app.sidebar.ui_scale; }

void handle_keyboard(LumenorApp& app);
void show_top_panel(LumenorApp& app);
// Returns the feed to fetch when the user selected one.
std::optional<FeedIndex> show_sidebar(LumenorApp& app);
void show_central_panel(LumenorApp& app);
void show_prompt_editor(LumenorApp& app);

}  // namespace lumenor::ui
