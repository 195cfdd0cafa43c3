/*
 * Checks the replacement of emoji in feed text and the glyphs that build_fonts puts into ImGui's
 * atlas. The first test is plain string work; the others create a context, build the fonts, then
 * read glyph tables and atlas pixels without drawing a frame. build_fonts fills the atlas of the
 * current context, so the context comes first. The article test builds twice, and
 * app.articles.code_points carries the characters of a fetched answer into the second build.
 */
#include "ui/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>

#include "platform/fonts.h"
#include "text/shaping.h"
#include "support/app_fixture.h"
#include "ui/icons.h"

namespace lumenor::ui {
namespace {

// Replacement works on whole emoji sequences, not single code points. U+1F469, U+1F3FD, U+200D and
// U+1F52C are joined into one emoji and give one U+FFFD, while four regional indicators pair up
// into two flags and give two. A variation selector after a known emoji is dropped, and U+2B50 or
// a truncated UTF-8 sequence passes through unchanged.
TEST(EmojiText, KnownEmojiBecomeTheirGlyphsAndAnyOtherEmojiOneReplacementCharacter) {
  const struct {
    std::string_view feed_text, shown;
  } cases[] = {
      {"Solar \U0001F504 cells", "Solar \uE000 cells"},
      {"\u270F\uFE0F Notes \U0001F4BE\uFE0E", "\u270F Notes \uE006"},
      {"Plain \u00E9 text \u2B50", "Plain \u00E9 text \u2B50"},
      {"Unknown \U0001F600 once", "Unknown \uFFFD once"},
      {"Skin tone \U0001F469\U0001F3FD\u200D\U0001F52C joined", "Skin tone \uFFFD joined"},
      {"Flag \U0001F1FA\U0001F1F3\U0001F1EA\U0001F1FA two", "Flag \uFFFD\uFFFD two"},
      {"Tags \U0001F3F4\U000E0067\U000E0062\U000E007F end", "Tags \uFFFD end"},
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
    // Still three in the second and third pass through the same context: a build that appended to
    // the earlier fonts would give six, then nine.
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
        // FindGlyph would hand back the fallback glyph and hide a gap, so the lookup without
        // fallback is used. U+FE0F has no shape of its own, but without an entry it would be drawn
        // as the fallback.
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(symbol)), nullptr);
      }
      unsigned char* pixels = nullptr;
      int width = 0, height = 0;
      ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
      for (const EmojiGlyph& emoji : kEmojiGlyphs) {
        SCOPED_TRACE(static_cast<unsigned>(emoji.emoji));
        // The glyph is stored under the private-use code point that with_emoji_glyphs writes into
        // the text, not under the emoji's own.
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(emoji.private_use));
        ASSERT_NE(glyph, nullptr);
        EXPECT_GT(glyph->AdvanceX, font->FontSize * 0.5f);
        EXPECT_LT(glyph->Y1, font->FontSize * 1.3f) << "the glyph sits on the text's line";
        int inked = 0, darkest = 0;
        // U and V are fractions of the texture: a U0 of 0.25 in an atlas 512 pixels wide is column
        // 128.
        int x0 = static_cast<int>(glyph->U0 * width), x1 = static_cast<int>(glyph->U1 * width);
        int y0 = static_cast<int>(glyph->V0 * height), y1 = static_cast<int>(glyph->V1 * height);
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            inked += pixels[y * width + x] > 0;
            darkest = std::max<int>(darkest, pixels[y * width + x]);
          }
        }
        // More than a fifth of the box must be inked, so a box of 20 by 20 pixels needs over 80.
        EXPECT_GT(inked, (x1 - x0) * (y1 - y0) / 5);
        EXPECT_GT(darkest, 96) << "thin outlines at small sizes are grey, an unfilled glyph is empty";
      }
    }
  }
  ImGui::DestroyContext(context);
}

// The ink of a glyph in the atlas: how many of its pixels are not empty.
int inked_pixels(const ImFontGlyph& glyph) {
  // Reads the current context's atlas, so the glyph must come from its latest build.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  int inked = 0;
  for (int y = static_cast<int>(glyph.V0 * height); y < static_cast<int>(glyph.V1 * height); ++y) {
    for (int x = static_cast<int>(glyph.U0 * width); x < static_cast<int>(glyph.U1 * width); ++x) {
      inked += pixels[y * width + x] > 0;
    }
  }
  return inked;
}

TEST(InterfaceFonts, TheCharactersOfFetchedArticlesAreAddedToTheFonts) {
  ImGuiContext* context = ImGui::CreateContext();
  testing::AppFixture fixture;
  LumenorApp& app = fixture.app;
  FeedIndex feed = fixture.add_feed("Journal");
  build_fonts(1.0f, app.articles.code_points);
  ImFont* text = ImGui::GetIO().Fonts->Fonts[0];
  const ImWchar cjk[] = {0x592A, 0x9633, 0x80FD, 0xD55C, 0x8A9E};  // 太阳能 한 語
  for (ImWchar c : cjk) EXPECT_EQ(text->FindGlyphNoFallback(c), nullptr) << "nothing is built in advance";
  EXPECT_EQ(text->FindGlyphNoFallback(0x0416), nullptr);

  // Taken before the answer so that the rise can be measured against it.
  const std::uint64_t generation = app.articles.code_point_generation;
  EntryView entry = testing::article("cjk", 1);
  // The characters probed above are spread over two fields: the first three ideographs and the
  // Cyrillic letter are in the title, the Hangul syllable and the last ideograph in the author.
  // Both fields must be gathered for the checks below to pass.
  entry.title = "\u592A\u9633\u80FD\u7535\u6C60 \u0416";
  entry.author = "\uD55C\uAD6D\uC5B4 \u65E5\u672C\u8A9E";
  // A private-use character, for the case where no font can supply a glyph.
  entry.summary = "\uE0FF";
  app.apply_response(answer::FeedFetched{FeedView{"Journal", std::nullopt, share_entries({entry})},
                                         {},
                                         feed,
                                         false,
                                         feed_urls(app.state.feeds[feed]),
                                         {},
                                         {},
                                         {},
                                         false});
  EXPECT_EQ(app.articles.code_point_generation, generation + 1) << "one rebuild for the answer";

  build_fonts(1.0f, app.articles.code_points);
  // The second build replaces the fonts, so the pointer from the first must be fetched again.
  text = ImGui::GetIO().Fonts->Fonts[0];
  const ImFontGlyph* cyrillic = text->FindGlyphNoFallback(0x0416);
  // Cyrillic and the replacement glyph are checked before the possible skip, since they do not
  // depend on the CJK font.
  ASSERT_NE(cyrillic, nullptr);
  EXPECT_GT(inked_pixels(*cyrillic), 0);
  EXPECT_EQ(text->FindGlyph(0xE0FF)->Codepoint, 0xFFFD) << "a character no font has draws the replacement glyph";
  if (!platform::find_font("Noto Sans CJK SC")) {
    // GTEST_SKIP returns from the test at once, so the context is destroyed here and not at the
    // end.
    ImGui::DestroyContext(context);
    GTEST_SKIP() << "fonts-noto-cjk is not installed";
  }
  for (ImFont* font : {ImGui::GetIO().Fonts->Fonts[0], heading_font()}) {
    for (ImWchar c : cjk) {
      SCOPED_TRACE(static_cast<unsigned>(c));
      const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
      ASSERT_NE(glyph, nullptr);
      EXPECT_GT(inked_pixels(*glyph), 10) << "a drawn character, not an empty box";
      // Ideographs are one em wide: drawn at the text's em, they are as large as Latin.
      if (c != 0xD55C) {
        // FontSize is a line height, not an em, so it is scaled first: if the ratio were 0.75, a
        // font size of 20 would call for an advance of 15, give or take a pixel. The Hangul
        // syllable is left out because its advance may be narrower than an em.
        EXPECT_NEAR(glyph->AdvanceX, font->FontSize * TextShaper().em_per_font_size(), 1.0f);
      }
    }
  }
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace lumenor::ui
