#pragma once

// The central panel's list controls, as pure functions over their inputs.

#include <optional>
#include <string>
#include <string_view>

namespace lumenor {

// A confidence bound box's text: trimmed, read as a number and clamped to
// 0..1. Absent when it does not read as a number; "nan" counts as not a
// number, so a bound never becomes one.
std::optional<float> parse_confidence_bound(std::string_view text);

// The confidence filter button: "Conf: any" for the full range, else
// "Conf: {min}–{max}%" in whole percent.
std::string confidence_button_text(float minimum, float maximum);

}  // namespace lumenor
