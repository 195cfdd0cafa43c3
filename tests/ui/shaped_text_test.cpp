#include "ui/shaped_text.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/fonts.h"
#include "ui/mod.h"

namespace lumenor {
namespace {

// Card titles in the scripts of the Noto fonts, as a journal of each region writes them.
const std::pair<const char*, std::string> kTitles[] = {
    {"Arabic", "\u062F\u0631\u0627\u0633\u0629 \u0627\u0644\u062E\u0644\u0627\u064A\u0627 \u0627\u0644\u0634\u0645\u0633\u064A\u0629"},
    {"Hebrew", "\u05DE\u05D7\u05E7\u05E8 \u05E2\u05DC \u05EA\u05D0\u05D9\u05DD \u05E1\u05D5\u05DC\u05D0\u05E8\u05D9\u05D9\u05DD"},
    {"Devanagari", "\u0938\u094C\u0930 \u0938\u0947\u0932\u094B\u0902 \u0915\u093E \u0905\u0927\u094D\u092F\u092F\u0928"},
    {"Bengali", "\u09B8\u09CC\u09B0 \u0995\u09CB\u09B7\u09C7\u09B0 \u0997\u09AC\u09C7\u09B7\u09A3\u09BE"},
    {"Tamil", "\u0B9A\u0BC2\u0BB0\u0BBF\u0BAF \u0BAE\u0BBF\u0BA9\u0BCD\u0B95\u0BB2\u0BA9\u0BCD \u0B86\u0BAF\u0BCD\u0BB5\u0BC1"},
    {"Thai", "\u0E01\u0E32\u0E23\u0E28\u0E36\u0E01\u0E29\u0E32\u0E40\u0E0B\u0E25\u0E25\u0E4C\u0E41\u0E2A\u0E07\u0E2D\u0E32\u0E17\u0E34\u0E15\u0E22\u0E4C"},
    {"Ethiopic", "\u12E8\u1338\u1203\u12ED \u1215\u12CB\u1235 \u1325\u1293\u1275"},
    {"Armenian", "\u0531\u0580\u0565\u0582\u0561\u0575\u056B\u0576 \u0562\u057B\u056B\u057B\u0576\u0565\u0580"},
    {"Georgian", "\u10DB\u10D6\u10D8\u10E1 \u10E3\u10EF\u10E0\u10D4\u10D3\u10D4\u10D1\u10D8"},
    {"Sinhala", "\u0DC3\u0DD6\u0DBB\u0DCA\u0DBA \u0D9A\u0DDD\u0DC2"},
    {"Khmer", "\u1780\u17B6\u179A\u179F\u17B7\u1780\u17D2\u179F\u17B6"},
};

class ShapedCards : public ::testing::Test {
 protected:
  ShapedCards() {
    std::vector<EntryView> entries;
    for (const auto& [script, title] : kTitles) {
      EntryView entry = testing::article(script, 1'700'000'000);
      entry.title = title;
      entry.author = title;
      entries.push_back(std::move(entry));
    }
    fixture.app.state.selected_feed = fixture.add_feed("World", std::move(entries));
    // Tall enough for every card to be on screen.
    ImGui::GetIO().DisplaySize = ImVec2(1280, 6000);
    fixture.app.sidebar.ui_scale = 1.0f;
    fixture.app.sidebar.ui_scale_set = true;
    ui::build_fonts(1.0f, fixture.app.articles.code_points, &fixture.app.text_shaper);
  }

  void frame() {
    ui.frame([this] { ui::update(fixture.app); });
  }

  // The fonts rebuilt between frames for the glyphs of the texts drawn, as the window does.
  void frame_with_rebuilt_fonts() {
    frame();
    ui::build_fonts(1.0f, fixture.app.articles.code_points, &fixture.app.text_shaper);
    frame();
  }

  // Texture coordinates of the corners of every quad drawn this frame.
  std::set<std::pair<float, float>> drawn_corners() const {
    std::set<std::pair<float, float>> corners;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) corners.insert({vertex.uv.x, vertex.uv.y});
    }
    return corners;
  }

  testing::HeadlessImGui ui;
  testing::AppFixture fixture;
};

TEST_F(ShapedCards, EveryScriptIsDrawnFromItsGlyphsWithNoReplacement) {
  frame_with_rebuilt_fonts();
  const TextShaper& shaper = fixture.app.text_shaper;
  const std::set<std::pair<float, float>> corners = drawn_corners();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  for (const auto& [script, title] : kTitles) {
    SCOPED_TRACE(script);
    const ShapedText& shaped = fixture.app.text_shaper.shape(title);
    EXPECT_EQ(shaped.replacements(), 0u);
    int inked_glyphs = 0;
    for (const ShapedLine& line : shaped.lines(kUnboundedWidth)) {
      for (const PlacedGlyph& glyph : line.glyphs) {
        ASSERT_LT(glyph.glyph, shaper.slots().size());
        const GlyphSlot& slot = shaper.slots()[glyph.glyph];
        ASSERT_TRUE(slot.ready);
        if (slot.x1 <= slot.x0) continue;
        EXPECT_TRUE(corners.contains({slot.u0, slot.v0})) << "glyph " << shaper.glyphs()[glyph.glyph].glyph
                                                          << " is drawn";
        int inked = 0;
        for (int y = static_cast<int>(slot.v0 * height); y < static_cast<int>(slot.v1 * height); ++y) {
          for (int x = static_cast<int>(slot.u0 * width); x < static_cast<int>(slot.u1 * width); ++x) {
            inked += pixels[y * width + x] > 0;
          }
        }
        inked_glyphs += inked > 0;
      }
    }
    EXPECT_GT(inked_glyphs, 3);
  }
}

TEST_F(ShapedCards, ShapedTextIsNotShapedAgainOnLaterFrames) {
  frame_with_rebuilt_fonts();
  const std::uint64_t glyphs = fixture.app.text_shaper.glyph_generation();
  const ShapedText* arabic = &fixture.app.text_shaper.shape(kTitles[0].second);
  const int vertices = ImGui::GetDrawData()->TotalVtxCount;
  frame();
  frame();
  EXPECT_EQ(fixture.app.text_shaper.glyph_generation(), glyphs);
  EXPECT_EQ(&fixture.app.text_shaper.shape(kTitles[0].second), arabic);
  EXPECT_EQ(ImGui::GetDrawData()->TotalVtxCount, vertices);
}

TEST_F(ShapedCards, ARightToLeftTextWrapsWithinItsWidthAndEndsAtTheRight) {
  const std::string title = kTitles[0].second + " " + kTitles[0].second + " " + kTitles[0].second;
  constexpr float kWrapWidth = 150.0f;
  ImVec2 min, max;
  int first_vertex = 0;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("narrow", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kWrapWidth);
    first_vertex = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    ui::feed_text(fixture.app.text_shaper, title);
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
    ImGui::PopTextWrapPos();
    ImGui::End();
  };
  ui.frame(draw);
  ui::build_fonts(1.0f, fixture.app.articles.code_points, &fixture.app.text_shaper);
  ui.frame(draw);
  EXPECT_GE(max.y - min.y, 2.0f * ImGui::GetTextLineHeight()) << "more than one line";
  EXPECT_NEAR(max.x - min.x, kWrapWidth, 1.0f);
  float leftmost = 1e9f, rightmost = -1e9f;
  const ImVector<ImDrawVert>& vertices = ImGui::FindWindowByName("narrow")->DrawList->VtxBuffer;
  ASSERT_GT(vertices.Size, first_vertex);
  for (const ImDrawVert* vertex = vertices.begin() + first_vertex; vertex != vertices.end(); ++vertex) {
    leftmost = std::min(leftmost, vertex->pos.x);
    rightmost = std::max(rightmost, vertex->pos.x);
  }
  EXPECT_LE(rightmost, min.x + kWrapWidth + 1.0f);
  EXPECT_GE(rightmost, min.x + kWrapWidth - 4.0f) << "the lines end at the right";
  EXPECT_GE(leftmost, min.x - 1.0f);
}

TEST(LatinCards, LatinTextIsDrawnByTheToolkitAndShapesNothing) {
  testing::HeadlessImGui ui;
  testing::AppFixture fixture;
  std::vector<EntryView> entries;
  for (int i = 0; i < 20; ++i) {
    EntryView entry = testing::article("latin-" + std::to_string(i), 1'700'000'000);
    entry.title = "Na\u00EFve \u00C5ngstr\u00F6m-scale \u03B1-helices, \u4E2D\u6587 \U0001F504 study " + std::to_string(i);
    entries.push_back(std::move(entry));
  }
  fixture.app.state.selected_feed = fixture.add_feed("Latin", std::move(entries));
  ui.frame([&] { ui::update(fixture.app); });
  ui.frame([&] { ui::update(fixture.app); });
  EXPECT_EQ(fixture.app.text_shaper.glyph_generation(), 0u);
  EXPECT_TRUE(fixture.app.text_shaper.glyphs().empty());
}

}  // namespace
}  // namespace lumenor
