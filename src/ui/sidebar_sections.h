#pragma once

// The part of the sidebar below the feed list, and what the two sidebar files share.

#include <imgui.h>

#include "app/lumenor_app.h"

namespace lumenor::ui {

// The four collapsible sections and the buttons below them.
void show_sidebar_sections(LumenorApp& app);

}  // namespace lumenor::ui
