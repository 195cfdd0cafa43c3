/*
 * Picks the accent colour for a theme and mode and converts colours into the toolkit's floats.
 * Tints take a longer path: each channel goes from sRGB byte to linear light, is scaled, and is
 * encoded again, giving a premultiplied colour that to_imvec4() turns into straight alpha. The
 * functions keep no state.
 */
#include "ui/theme.h"

#include <algorithm>
#include <cmath>

namespace lumenor::ui {
namespace {

struct AccentPair {
  Rgb light;
  Rgb dark;
};

// Indexed by the code of ColorTheme.
constexpr AccentPair kAccents[] = {
    {{30, 100, 200}, {100, 170, 255}},  // Default
    {{0, 140, 130}, {64, 210, 200}},    // Ocean
    {{200, 90, 0}, {255, 165, 70}},     // Sunset
    {{20, 140, 60}, {80, 200, 110}},    // Forest
    {{190, 40, 90}, {255, 120, 160}},   // Rose
    {{100, 50, 180}, {180, 130, 255}},  // Lavender
};

float linear_from_byte(std::uint8_t c) {
  if (c <= 10) return static_cast<float>(c) / 3294.6f;
  return std::pow((static_cast<float>(c) + 14.025f) / 269.025f, 2.4f);
}

// The inverse of linear_from_byte(); adding 0.5 rounds to the nearest byte. Values outside 0 to 1
// end at 0 or 255.
std::uint8_t byte_from_linear(float l) {
  int value = 0;
  if (l <= 0.0f) {
    value = 0;
  } else if (l <= 0.0031308f) {
    value = static_cast<int>(l * 3294.6f + 0.5f);
  } else if (l <= 1.0f) {
    value = static_cast<int>(269.025f * std::pow(l, 1.0f / 2.4f) - 14.025f + 0.5f);
  } else {
    value = 255;
  }
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

std::uint8_t scale_byte(std::uint8_t c, float factor) { return byte_from_linear(linear_from_byte(c) * factor); }

}  // namespace

Rgb accent_color(ColorTheme theme, bool dark_mode) {
  auto index = static_cast<std::size_t>(theme);
  // A code beyond the table falls back to the first pair.
  const AccentPair& pair = kAccents[index < std::size(kAccents) ? index : 0];
  return dark_mode ? pair.dark : pair.light;
}

// The factor 0.35 turns a channel of 255 into 160, but the alpha into only 89, because the alpha
// is not gamma-encoded.
Rgba scale_linear(Rgb color, float factor) {
  return Rgba{scale_byte(color.r, factor), scale_byte(color.g, factor), scale_byte(color.b, factor),
              static_cast<std::uint8_t>(std::clamp(static_cast<int>(255.0f * factor + 0.5f), 0, 255))};
}

ImVec4 to_imvec4(Rgb color) {
  return ImVec4(static_cast<float>(color.r) / 255.0f, static_cast<float>(color.g) / 255.0f,
                static_cast<float>(color.b) / 255.0f, 1.0f);
}

ImVec4 to_imvec4(Rgba premultiplied) {
  // For channel 160 and alpha 89 this takes 160, so the division gives 1.0 and not 1.8.
  std::uint8_t alpha = std::max({premultiplied.a, premultiplied.r, premultiplied.g, premultiplied.b});
  // Avoids dividing by zero.
  if (alpha == 0) return ImVec4(0, 0, 0, 0);
  float a = static_cast<float>(alpha);
  return ImVec4(static_cast<float>(premultiplied.r) / a, static_cast<float>(premultiplied.g) / a,
                static_cast<float>(premultiplied.b) / a, a / 255.0f);
}

ImVec4 accent(const AppState& state) { return to_imvec4(accent_color(state.color_theme, state.dark_mode)); }

}  // namespace lumenor::ui
