#include "ui/sidebar_sections.h"

namespace lumenor::ui {

void show_sidebar_sections(LumenorApp&) {}

}  // namespace lumenor::ui
