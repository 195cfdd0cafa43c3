/*
 * Pins the theme colours and the arithmetic behind them, then checks that the applied style keeps
 * text boxes visible. An accent is picked by theme and mode, scaled in linear light into a
 * premultiplied tint, and turned into the straight-alpha colour that ImGui takes. The tests follow
 * that path, with one table supplying the themes for the first and the last of them.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ui/mod.h"

namespace lumenor::ui {
namespace {

struct ThemeCase {
  ColorTheme theme;
  Rgb light_accent, dark_accent;
  Rgba light_selection, dark_selection;
};

// The selections are the accents scaled by 0.35 in linear light, not by a plain product: a channel
// of 200 becomes 124, where multiplying would give 70. The alpha is the factor itself, 0.35 * 255
// = 89.25, stored as 89.
const ThemeCase kThemes[] = {
    {ColorTheme::Default, {30, 100, 200}, {100, 170, 255}, {14, 60, 124, 89}, {60, 105, 160, 89}},
    {ColorTheme::Ocean, {0, 140, 130}, {64, 210, 200}, {0, 85, 79, 89}, {36, 131, 124, 89}},
    {ColorTheme::Sunset, {200, 90, 0}, {255, 165, 70}, {124, 53, 0, 89}, {160, 102, 40, 89}},
    {ColorTheme::Forest, {20, 140, 60}, {80, 200, 110}, {8, 85, 34, 89}, {47, 124, 66, 89}},
    {ColorTheme::Rose, {190, 40, 90}, {255, 120, 160}, {118, 21, 53, 89}, {160, 73, 98, 89}},
    {ColorTheme::Lavender, {100, 50, 180}, {180, 130, 255}, {60, 27, 111, 89}, {111, 79, 160, 89}},
};

TEST(Theme, EveryThemeHasItsAccentAndSelectionColourInBothModes) {
  for (const ThemeCase& c : kThemes) {
    SCOPED_TRACE(kColorThemeNames[static_cast<int>(c.theme)]);
    EXPECT_EQ(accent_color(c.theme, false), c.light_accent);
    EXPECT_EQ(accent_color(c.theme, true), c.dark_accent);
    EXPECT_EQ(scale_linear(c.light_accent, kSelectionFactor), c.light_selection);
    EXPECT_EQ(scale_linear(c.dark_accent, kSelectionFactor), c.dark_selection);
  }
}

TEST(Theme, LinearScalingKeepsBlackAndTurnsTheFactorIntoTheAlpha) {
  EXPECT_EQ(scale_linear(Rgb{0, 0, 0}, kSelectionFactor), (Rgba{0, 0, 0, 89}));
  EXPECT_EQ(scale_linear(Rgb{255, 255, 255}, 1.0f), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(scale_linear(Rgb{0, 0, 0}, kCardFillFactor).a, 31);
  // The linear segment near black: 10 scaled by 0.35 is 3.5, rounded to 4.
  EXPECT_EQ(scale_linear(Rgb{10, 10, 10}, kSelectionFactor).r, 4);
}

TEST(Theme, APremultipliedColourBlendsToTheSameTintOverAnyBackground) {
  // The first tint has a channel of 124 above its alpha of 89. Straight colours stop at 1, so its
  // alpha has to rise to at least 124/255, which is why alpha is tested below as a lower bound.
  // The last two have zero alpha, with and without colour.
  const Rgba tints[] = {{14, 60, 124, 89}, {160, 102, 40, 89}, {5, 5, 5, 0}, {0, 0, 0, 0}};
  for (const Rgba& tint : tints) {
    SCOPED_TRACE(::testing::Message() << int(tint.r) << "," << int(tint.g) << "," << int(tint.b) << "," << int(tint.a));
    ImVec4 straight = to_imvec4(tint);
    EXPECT_NEAR(straight.x * straight.w * 255, tint.r, 1e-3);
    EXPECT_NEAR(straight.y * straight.w * 255, tint.g, 1e-3);
    EXPECT_NEAR(straight.z * straight.w * 255, tint.b, 1e-3);
    EXPECT_LE(std::max({straight.x, straight.y, straight.z}), 1.0f);
    EXPECT_GE(straight.w * 255, tint.a - 1e-3);
  }
}

// How far a box of `fill` stands out from the background `under`, channel by channel.
float contrast(ImVec4 fill, ImVec4 under) {
  // This comes down to alpha times the distance between the colours: a fill of 1.0 at alpha 0.5
  // over 0.8 stands out by 0.1.
  auto over = [&](float f, float u) { return std::fabs(f * fill.w + u * (1.0f - fill.w) - u); };
  return std::max({over(fill.x, under.x), over(fill.y, under.y), over(fill.z, under.z)});
}

TEST(Theme, EveryTextBoxIsFramedOrFilledApartFromWindowsAndPopupsInBothModes) {
  // The style read below belongs to the current ImGui context, so one must exist before the
  // visuals are applied.
  ImGuiContext* context = ImGui::CreateContext();
  for (bool dark : {false, true}) {
    for (const ThemeCase& c : kThemes) {
      SCOPED_TRACE(::testing::Message() << (dark ? "dark " : "light ") << kColorThemeNames[static_cast<int>(c.theme)]);
      AppState state;
      state.dark_mode = dark;
      state.color_theme = c.theme;
      apply_visuals(state, 1.0f);
      const ImGuiStyle& style = ImGui::GetStyle();
      // A border counts only if it is at least one pixel wide and not too faint; failing that, the
      // fill alone must stand out by 0.08.
      const bool bordered = style.FrameBorderSize >= 1.0f && style.Colors[ImGuiCol_Border].w >= 0.25f;
      for (ImGuiCol under : {ImGuiCol_WindowBg, ImGuiCol_PopupBg}) {
        const bool filled = contrast(style.Colors[ImGuiCol_FrameBg], style.Colors[under]) >= 0.08f;
        EXPECT_TRUE(bordered || filled) << "over " << ImGui::GetStyleColorName(under);
      }
    }
  }
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace lumenor::ui
