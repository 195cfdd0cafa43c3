#pragma once

// The "Journal Configuration" window: the companion server's journal list,
// the add/edit form, and the queue of journals waiting to be submitted.

#include <optional>
#include <string_view>

#include "app/lumenor_app.h"
#include "ui/theme.h"

namespace lumenor::ui {

// Draws the window while it is open.
void show_journals_window(LumenorApp& app);

// The colour of the window's status line; none for the normal text colour.
std::optional<Rgb> journals_status_rgb(std::string_view status);

}  // namespace lumenor::ui
