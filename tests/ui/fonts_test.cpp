#include "ui/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>

#include "ui/icons.h"

namespace lumenor::ui {
namespace {

TEST(EmojiText, KnownEmojiBecomeTheirGlyphsAndPresentationSelectorsDisappear) {
  const struct {
    std::string_view feed_text, shown;
  } cases[] = {
      {"Solar \U0001F504 cells", "Solar \uE000 cells"},
      {"\u270F\uFE0F Notes \U0001F4BE\uFE0E", "\u270F Notes \uE006"},
      {"Plain \u00E9 text \u2B50", "Plain \u00E9 text \u2B50"},
      {"Unknown \U0001F600 stays", "Unknown \U0001F600 stays"},
      {"Cut short \xF0\x9F\x94", "Cut short \xF0\x9F\x94"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed_text);
    EXPECT_EQ(with_emoji_glyphs(c.feed_text), c.shown);
  }
}

// Every symbol the labels use has a glyph in the text, heading and monospace
// fonts, and every emoji glyph has ink.
TEST(InterfaceFonts, EverySymbolOfTheLabelsHasAGlyphAtEachScale) {
  ImGuiContext* context = ImGui::CreateContext();
  for (float scale : {0.75f, 1.0f, 1.8f}) {
    SCOPED_TRACE(scale);
    build_fonts(scale);
    ASSERT_TRUE(fonts_built_for(scale));
    ASSERT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 3);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, font_pixel_size(scale));
    EXPECT_EQ(heading_font(), ImGui::GetIO().Fonts->Fonts[1]);
    EXPECT_EQ(mono_font(), ImGui::GetIO().Fonts->Fonts[2]);
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      const char32_t symbols[] = {0x25C0, 0x25B6, 0x2630, 0x2B50, 0x2606, 0x2605, 0x2795, 0x270F, 0x2699, 0x2713,
                                  0x2716, 0x2B06, 0x2B07, 0x25CF, 0x25CB, 0x26A0, 0x21BA, 0x229E, 0x229F, 0x2026,
                                  0x2192, 0x2022, 0x00B7, 0x2014, 0x203A, 0xFFFD, 0xFE0F};
      for (char32_t symbol : symbols) {
        SCOPED_TRACE(static_cast<unsigned>(symbol));
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(symbol)), nullptr);
      }
      unsigned char* pixels = nullptr;
      int width = 0, height = 0;
      ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
      for (const EmojiGlyph& emoji : kEmojiGlyphs) {
        SCOPED_TRACE(static_cast<unsigned>(emoji.emoji));
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(emoji.private_use));
        ASSERT_NE(glyph, nullptr);
        EXPECT_GT(glyph->AdvanceX, font->FontSize * 0.5f);
        EXPECT_LT(glyph->Y1, font->FontSize * 1.3f) << "the glyph sits on the text's line";
        int inked = 0, darkest = 0;
        int x0 = static_cast<int>(glyph->U0 * width), x1 = static_cast<int>(glyph->U1 * width);
        int y0 = static_cast<int>(glyph->V0 * height), y1 = static_cast<int>(glyph->V1 * height);
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            inked += pixels[y * width + x] > 0;
            darkest = std::max<int>(darkest, pixels[y * width + x]);
          }
        }
        EXPECT_GT(inked, (x1 - x0) * (y1 - y0) / 5);
        EXPECT_GT(darkest, 96) << "thin outlines at small sizes are grey, an unfilled glyph is empty";
      }
    }
  }
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace lumenor::ui
