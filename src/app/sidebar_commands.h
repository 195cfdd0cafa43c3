#pragma once

// Pure helpers of the sidebar's commands, shared by the drawing code and the
// operations of LumenorApp.

#include <string_view>

namespace lumenor {

// The font-size slider's range and step, and the value "Reset" restores.
inline constexpr float kUiScaleMin = 0.5f;
inline constexpr float kUiScaleMax = 3.0f;
inline constexpr float kUiScaleStep = 0.05f;
inline constexpr float kUiScaleDefault = 1.0f;

// A form's Save or Add is enabled only while both fields hold more than blanks.
bool both_filled(std::string_view first, std::string_view second);

// The nearest slider step to `scale`, inside the slider's range.
float snapped_ui_scale(float scale);

}  // namespace lumenor
