#include "ui/panels.h"

namespace lumenor::ui {

std::optional<FeedIndex> show_sidebar(LumenorApp&) { return std::nullopt; }

}  // namespace lumenor::ui
