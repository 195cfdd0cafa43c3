#pragma once

// How the fixed panels share the window. Each panel takes its part of the
// main viewport's work area while it is drawn, so the next panel of the same
// frame lays out in what is left: the top bar the top, the sidebar the left,
// the central panel the rest.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>
#include <string_view>

namespace lumenor::ui::layout {

// Sidebar widths, in points: the full panel starts at the default width and
// can be dragged wider or down to the minimum; the hidden sidebar's strip is fixed.
inline constexpr float kSidebarMinWidth = 240.0f;
inline constexpr float kSidebarDefaultWidth = 260.0f;
inline constexpr float kSidebarStripWidth = 42.0f;

// The sidebar never takes more than this share of the window's width.
inline constexpr float kSidebarMaxShare = 0.5f;

// `text` as it fits in `width` pixels of the current font: whole when it
// fits, else cut at a character and ended with "…".
std::string fit_with_ellipsis(std::string_view text, float width);

// The same for a text whose drawn width `width_of` tells: the longest
// beginning of the text in logical order, cut between user-perceived
// characters, that fits with "…" after it.
std::string fit_with_ellipsis(std::string_view text, float width,
                              const std::function<float(std::string_view)>& width_of);

// A tooltip holding `text`, its lines wrapped at the window's width so that a
// text wider than the window is still shown whole.
void wrapped_tooltip(std::string_view text);
// The same tooltip drawing what comes between the two calls.
void begin_wrapped_tooltip();
void end_wrapped_tooltip();

// The part of the main viewport that no panel has taken yet in this frame.
inline ImRect free_work_rect() {
  return static_cast<ImGuiViewportP*>(ImGui::GetMainViewport())->GetBuildWorkRect();
}

// Takes `width` pixels off the left of the free part.
inline void take_left(float width) {
  static_cast<ImGuiViewportP*>(ImGui::GetMainViewport())->BuildWorkOffsetMin.x += width;
}

}  // namespace lumenor::ui::layout
