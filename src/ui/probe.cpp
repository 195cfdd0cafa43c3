/*
 * Passes the last ImGui item's rectangle to the one installed probe, and does nothing while none
 * is installed.
 */
#include "ui/probe.h"

#include <imgui_internal.h>

namespace lumenor::ui {
namespace {
WidgetProbe* g_probe = nullptr;  // test seam only
}

void set_widget_probe(WidgetProbe* probe) { g_probe = probe; }

void probe_item(std::string_view id) {
  if (g_probe == nullptr) return;
  const ImRect& rect = GImGui->LastItemData.Rect;
  g_probe->record(id, rect.Min, rect.Max);
}

}  // namespace lumenor::ui
