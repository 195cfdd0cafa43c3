#pragma once

// The accent palette and the colours derived from it.

#include <cstdint>

#include <imgui.h>

#include "models/records.h"

namespace lumenor::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Premultiplied by its alpha.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Status texts: failures in red, successes in green.
inline constexpr Rgb kFailureRed{220, 60, 60};
inline constexpr Rgb kSuccessGreen{60, 180, 60};
// The fill of a button armed for a second, destructive press.
inline constexpr Rgb kArmedRed{200, 50, 50};

// Factors of the linear-light scaling: selection backgrounds, card fills.
inline constexpr float kSelectionFactor = 0.35f;
inline constexpr float kCardFillFactor = 0.12f;

Rgb accent_color(ColorTheme theme, bool dark_mode);

// Scales each channel by `factor` in linear light; the alpha becomes the
// factor, so the colour is a translucent tint of the accent.
Rgba scale_linear(Rgb color, float factor);

ImVec4 to_imvec4(Rgb color);
// The toolkit blends straight alpha. A premultiplied colour whose channel
// exceeds its alpha has no straight equivalent; the alpha is then raised to
// that channel, which keeps the colour's own contribution exact and lets a
// little less of the background through.
ImVec4 to_imvec4(Rgba premultiplied);

// The accent of the state's theme and mode: links, pressed widgets, counts.
ImVec4 accent(const AppState& state);

}  // namespace lumenor::ui
