#include "ui/panels.h"

namespace lumenor::ui {

void handle_keyboard(LumenorApp&) {}

}  // namespace lumenor::ui
