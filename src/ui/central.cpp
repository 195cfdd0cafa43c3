#include "ui/panels.h"

namespace lumenor::ui {

void show_central_panel(LumenorApp&) {}

}  // namespace lumenor::ui
