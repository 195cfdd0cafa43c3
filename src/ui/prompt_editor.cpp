#include "ui/panels.h"

namespace lumenor::ui {

void show_prompt_editor(LumenorApp&) {}

}  // namespace lumenor::ui
