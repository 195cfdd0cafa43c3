#pragma once

// Where labelled widgets were last drawn, for tests that click them. Nothing
// listens in the program; a test installs a probe.

#include <string_view>

#include <imgui.h>

namespace lumenor::ui {

class WidgetProbe {
 public:
  virtual ~WidgetProbe() = default;
  virtual void record(std::string_view id, ImVec2 min, ImVec2 max) = 0;
};

void set_widget_probe(WidgetProbe* probe);

// Records the rectangle of the item drawn last under `id`.
void probe_item(std::string_view id);

}  // namespace lumenor::ui
