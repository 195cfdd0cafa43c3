/*
 * Draws the interface in headless ImGui frames and checks that text in complex scripts reaches the
 * screen as the shaper's own glyphs, whether whole, wrapped, cut or highlighted, while Latin text
 * leaves the shaper unused. A draw list holds quads and no text, so the checks recognise a glyph
 * by comparing a vertex's texture coordinates with the shaper's slots in the font atlas. That sets
 * the order of calls: a frame shapes the texts, a font rebuild gives the glyphs it found their
 * slots, and only a later frame can be measured. Probe rectangles recorded during the frame tell
 * where on the screen a text should stand.
 */
#include "ui/shaped_text.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "text/shaping.h"
#include "ui/card_sections.h"
#include "ui/central.h"
#include "ui/fonts.h"
#include "ui/mod.h"
#include "ui/theme.h"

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

// Headless frames of the whole interface over the fixture's feeds, at scale 1.
class ShapedFrames : public ::testing::Test {
 protected:
  // A window of this height whose fonts hold the characters of the feeds added so far.
  void open_window(float height) {
    ImGui::GetIO().DisplaySize = ImVec2(1280, height);
    fixture.app.sidebar.ui_scale = 1.0f;
    fixture.app.sidebar.ui_scale_set = true;
    // The fonts are built from the code points of the articles, so a derived fixture has to add
    // its feeds before it opens the window.
    rebuild_fonts();
  }
  // As the window does between frames, for the glyphs of the texts drawn.
  void rebuild_fonts() { ui::build_fonts(1.0f, fixture.app.articles.code_points, &fixture.app.text_shaper); }

  void frame() {
    ui.frame([this] { ui::update(fixture.app); });
  }

  // Declared before the app, so the ImGui harness is created first and destroyed last, after the
  // app and its shaper.
  testing::HeadlessImGui ui;
  testing::AppFixture fixture;
};

// One feed with a card for each script. The same text serves as title and author, and the script's
// name is the article's id.
class ShapedCards : public ShapedFrames {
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
    open_window(6000);  // tall enough for every card to be on screen
  }

  // The first frame shapes the texts, the rebuild puts the glyphs it found into the atlas, and the
  // second frame draws from them. Measuring after the first frame would find glyphs without a
  // ready slot.
  void frame_with_rebuilt_fonts() {
    frame();
    rebuild_fonts();
    frame();
  }

  // Texture coordinates of the corners of every quad drawn this frame.
  std::set<std::pair<float, float>> drawn_corners() const {
    // The floats are compared exactly, so a lookup succeeds only when a quad takes its coordinates
    // unaltered from its slot. Being a set, it tells that a glyph was drawn somewhere, not how
    // often or where.
    std::set<std::pair<float, float>> corners;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) corners.insert({vertex.uv.x, vertex.uv.y});
    }
    return corners;
  }
};

// Follows each title through three stages: no character fell back to a replacement, the top-left
// corner of every glyph with an area is among the drawn vertices, and the atlas holds ink where
// the slot points. The last one catches slots that are placed and drawn but were never filled.
TEST_F(ShapedCards, EveryScriptIsDrawnFromItsGlyphsWithNoReplacement) {
  frame_with_rebuilt_fonts();
  const TextShaper& shaper = fixture.app.text_shaper;
  const std::set<std::pair<float, float>> corners = drawn_corners();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // One byte of coverage for each pixel, row by row. Slot coordinates are fractions of the atlas,
  // so they are multiplied by its size to find pixels: u0 = 0.25 in an atlas 512 wide starts at
  // column 128.
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  for (const auto& [script, title] : kTitles) {
    SCOPED_TRACE(script);
    const ShapedText& shaped = fixture.app.text_shaper.shape(title);
    EXPECT_EQ(shaped.replacements(), 0u);
    int inked_glyphs = 0;
    for (const ShapedLine& line : shaped.lines(kUnboundedWidth)) {
      for (const PlacedGlyph& glyph : line.glyphs) {
        // A glyph met after the last font rebuild may have no slot yet; the assertion stops the
        // test before the index runs past the end.
        ASSERT_LT(glyph.glyph, shaper.slots().size());
        const GlyphSlot& slot = shaper.slots()[glyph.glyph];
        ASSERT_TRUE(slot.ready);
        // A glyph without width, such as a space, has no quad and no ink to look for.
        if (slot.x1 <= slot.x0) continue;
        EXPECT_TRUE(corners.contains({slot.u0, slot.v0})) << "glyph " << shaper.glyphs()[glyph.glyph].glyph
                                                          << " is drawn";
        int inked = 0;
        for (int y = static_cast<int>(slot.v0 * height); y < static_cast<int>(slot.v1 * height); ++y) {
          for (int x = static_cast<int>(slot.u0 * width); x < static_cast<int>(slot.u1 * width); ++x) {
            inked += pixels[y * width + x] > 0;
          }
        }
        // A glyph counts once however many of its pixels are set, so each title needs at least
        // four glyphs with ink.
        inked_glyphs += inked > 0;
      }
    }
    EXPECT_GT(inked_glyphs, 3);
  }
}

// Drawing the same texts again must cost no shaping. The glyph generation shows that no glyph was
// added, the unchanged address that the kept text is still the same object, and the equal vertex
// count that the picture did not change either.
TEST_F(ShapedCards, ShapedTextIsNotShapedAgainOnLaterFrames) {
  frame_with_rebuilt_fonts();
  const std::uint64_t glyphs = fixture.app.text_shaper.glyph_generation();
  // Kept as a pointer because the address itself is compared after two more frames.
  const ShapedText* arabic = &fixture.app.text_shaper.shape(kTitles[0].second);
  const int vertices = ImGui::GetDrawData()->TotalVtxCount;
  frame();
  frame();
  EXPECT_EQ(fixture.app.text_shaper.glyph_generation(), glyphs);
  EXPECT_EQ(&fixture.app.text_shaper.shape(kTitles[0].second), arabic);
  EXPECT_EQ(ImGui::GetDrawData()->TotalVtxCount, vertices);
}

// Draws one Arabic title three times over in a narrow column and measures both the item's
// rectangle and its vertices. The rectangle alone would not show on which side of the column the
// lines end.
TEST_F(ShapedCards, ARightToLeftTextWrapsWithinItsWidthAndEndsAtTheRight) {
  const std::string title = kTitles[0].second + " " + kTitles[0].second + " " + kTitles[0].second;
  constexpr float kWrapWidth = 150.0f;
  ImVec2 min, max;
  int first_vertex = 0;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("narrow", nullptr, ImGuiWindowFlags_NoDecoration);
    // ImGui takes the wrap position in window coordinates, so the cursor's own offset is added to
    // get a column of exactly kWrapWidth.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kWrapWidth);
    // The window has already put vertices of its own, such as its background, into the list. Those
    // before this index are left out of the measuring.
    first_vertex = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    ui::feed_text(fixture.app.text_shaper, title);
    // These return the rectangle of the last item, so they have to follow the text directly.
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
    ImGui::PopTextWrapPos();
    ImGui::End();
  };
  // This frame only makes the shaper meet the text; the frame after the font build draws it with
  // ready glyphs and overwrites min, max and first_vertex.
  ui.frame(draw);
  ui::build_fonts(1.0f, fixture.app.articles.code_points, &fixture.app.text_shaper);
  ui.frame(draw);
  EXPECT_GE(max.y - min.y, 2.0f * ImGui::GetTextLineHeight()) << "more than one line";
  // The item takes the whole wrap width and not that of its longest line, since right-aligned
  // lines are placed against the column's right edge.
  EXPECT_NEAR(max.x - min.x, kWrapWidth, 1.0f);
  float leftmost = 1e9f, rightmost = -1e9f;
  const ImVector<ImDrawVert>& vertices = ImGui::FindWindowByName("narrow")->DrawList->VtxBuffer;
  ASSERT_GT(vertices.Size, first_vertex);
  for (const ImDrawVert* vertex = vertices.begin() + first_vertex; vertex != vertices.end(); ++vertex) {
    leftmost = std::min(leftmost, vertex->pos.x);
    rightmost = std::max(rightmost, vertex->pos.x);
  }
  // With min.x at 8, the rightmost vertex must lie between 154 and 159 and the leftmost at 7 or
  // beyond. The 4 pixels on the inner side leave room for the blank margin of the last glyph.
  EXPECT_LE(rightmost, min.x + kWrapWidth + 1.0f);
  EXPECT_GE(rightmost, min.x + kWrapWidth - 4.0f) << "the lines end at the right";
  EXPECT_GE(leftmost, min.x - 1.0f);
}

// The titles mix accented Latin, Greek, Chinese and an emoji, to show that characters outside
// ASCII alone do not send a text to the shaper. A generation of 0 together with an empty glyph
// list means that it was never given anything to shape.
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

// Quads drawn from the shaper's glyphs whose top edge lies between `top` and `bottom`: their left x.
std::vector<float> shaped_quads_between(const TextShaper& shaper, float top, float bottom) {
  // Only the top-left corner of each slot is collected, so a quad is counted by one of its four
  // vertices and its x is the left edge. Slots without width are left out, as they have no quad.
  std::set<std::pair<float, float>> corners;
  for (const GlyphSlot& slot : shaper.slots()) {
    if (slot.ready && slot.x1 > slot.x0) corners.insert({slot.u0, slot.v0});
  }
  std::vector<float> lefts;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int list = 0; list < data->CmdListsCount; ++list) {
    for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
      // The whole width of the window is searched at this height, so a glyph that strays out of
      // its row sideways is returned too and fails the caller's checks on x. The results are in
      // drawing order, not sorted.
      if (vertex.pos.y >= top && vertex.pos.y < bottom && corners.contains({vertex.uv.x, vertex.uv.y})) {
        lefts.push_back(vertex.pos.x);
      }
    }
  }
  return lefts;
}

// The width of a text shaped whole on one line, in pixels of the current font.
float shaped_width(TextShaper& shaper, const std::string& text) {
  // The lines give their width in ems. It becomes pixels through the font size and the shaper's
  // share of it: 5 ems at size 16 and a factor of 0.75 make 60 pixels. It has to be called where
  // ImGui has a current font.
  float width = 0.0f;
  for (const ShapedLine& line : shaper.shape(text).lines(kUnboundedWidth)) width += line.width;
  return width * ImGui::GetFontSize() * shaper.em_per_font_size();
}

// Feed names as journals of each region write them; the first feed has a topic named in Arabic.
const std::pair<const char*, std::string> kFeedNames[] = {
    {"Arabic", "\u0645\u062C\u0644\u0629 \u0627\u0644\u0637\u0627\u0642\u0629"},
    {"Hebrew", "\u05DB\u05EA\u05D1 \u05E2\u05EA"},
    {"Devanagari", "\u0935\u093F\u091C\u094D\u091E\u093E\u0928 \u092A\u0924\u094D\u0930\u093F\u0915\u093E"},
    {"Thai", "\u0E27\u0E32\u0E23\u0E2A\u0E32\u0E23\u0E27\u0E34\u0E17\u0E22\u0E32"},
};
const std::string kArabicTopic = "\u0627\u0644\u0628\u0637\u0627\u0631\u064A\u0627\u062A";

// Four feeds named in different scripts. The first is expanded and selected together with its
// topic, so that the topic's row and the heading over the list are both drawn.
class ShapedSidebar : public ShapedFrames {
 protected:
  ShapedSidebar() {
    for (const auto& [script, name] : kFeedNames) fixture.add_feed(name, {testing::article(script, 1'700'000'000)});
    fixture.app.state.feeds[0].topics = {TopicRule{kArabicTopic, {"study"}}};
    fixture.app.sidebar.expanded_feeds = {0};
    fixture.app.state.selected_feed = 0;
    fixture.app.list.selected_topic = kArabicTopic;
    open_window(800);
  }

  // Twice: a cut name shapes its beginnings in the first frames.
  void frames_with_rebuilt_fonts() {
    // Two builds and three frames in all: glyphs first met in the second frame, by a cut name for
    // instance, are in the atlas for the third.
    for (int i = 0; i < 2; ++i) {
      frame();
      rebuild_fonts();
    }
    frame();
  }

  // Whether the quad of the toolkit's glyph for the character, in the font, was drawn
  // (with its top edge between `top` and `bottom`).
  static bool toolkit_glyph_drawn(const ImFont* font, ImWchar c, float top = -1e9f, float bottom = 1e9f) {
    // The lookup without fallback returns null for a character the font lacks. The plain lookup
    // would return the replacement glyph, whose quad could then pass for the character.
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
    if (glyph == nullptr) return false;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
        if (vertex.uv.x == glyph->U0 && vertex.uv.y == glyph->V0 && vertex.pos.y >= top && vertex.pos.y < bottom) {
          return true;
        }
      }
    }
    return false;
  }
};

// Compares each sidebar row with the shaped form of its name, then shows that the icon beside the
// topic comes from the toolkit's fonts and was kept out of the shaped text.
TEST_F(ShapedSidebar, FeedNamesTheTopicAndTheHeadingAreDrawnFromShapedGlyphsBesideTheirIcons) {
  frames_with_rebuilt_fonts();
  TextShaper& shaper = fixture.app.text_shaper;
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t feed = 0; feed < std::size(kFeedNames); ++feed) {
    rows.emplace_back("feed:" + std::to_string(feed), kFeedNames[feed].second);
  }
  rows.emplace_back("topic:0:" + kArabicTopic, kArabicTopic);
  for (const auto& [probe, name] : rows) {
    SCOPED_TRACE(probe);
    ASSERT_TRUE(ui.has(probe));
    const auto [min, max] = ui.rect(probe);
    EXPECT_EQ(shaper.shape(name).replacements(), 0u);
    // Every inked glyph of the name is drawn on its row, inside it.
    std::size_t inked = 0;
    for (const ShapedLine& line : shaper.shape(name).lines(kUnboundedWidth)) {
      for (const PlacedGlyph& glyph : line.glyphs) {
        ASSERT_LT(glyph.glyph, shaper.slots().size());
        // Spaces are left out here as they are in shaped_quads_between, so the two counts can be
        // compared.
        inked += shaper.slots()[glyph.glyph].x1 > shaper.slots()[glyph.glyph].x0;
      }
    }
    // The row is widened by 4 pixels above and below, because marks and tall letters may start
    // outside the probed rectangle.
    const std::vector<float> lefts = shaped_quads_between(shaper, min.y - 4.0f, max.y + 4.0f);
    EXPECT_GE(lefts.size(), inked);
    EXPECT_GT(inked, 3u);
    for (float left : lefts) {
      EXPECT_GE(left, min.x - 4.0f);
      EXPECT_LE(left, max.x + 1.0f);
    }
  }
  // The topic's label icon is the toolkit's, in the sidebar and in the heading.
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  EXPECT_TRUE(toolkit_glyph_drawn(atlas.Fonts[0], 0xE003));
  EXPECT_TRUE(toolkit_glyph_drawn(atlas.Fonts[1], 0xE003)) << "in the heading";
  // No label was shaped with its icon, which no shaping font has.
  const std::uint64_t glyphs = shaper.glyph_generation();
  // Shaping the joined heading, icon included, must add at least one glyph now. Had it been drawn
  // as one text in an earlier frame, its glyphs would be known already and the generation would
  // stand still.
  shaper.shape(ui::feed_heading(kFeedNames[0].second, kArabicTopic));
  EXPECT_GT(shaper.glyph_generation(), glyphs) << "the heading was never shaped whole";
}

// The Arabic title three times over is too long for its row. The row must show a cut form that
// leaves room for the unread count, and the tooltip must be wide enough for the whole name.
TEST_F(ShapedSidebar, ALongRightToLeftNameIsCutInLogicalOrderAndItsTooltipHoldsItWhole) {
  const std::string name = kTitles[0].second + " " + kTitles[0].second + " " + kTitles[0].second;
  fixture.app.state.feeds[1].name = name;
  frames_with_rebuilt_fonts();
  TextShaper& shaper = fixture.app.text_shaper;
  const auto [min, max] = ui.rect("feed:1");
  EXPECT_LE(max.x, ui.rect("unread:1").first.x) << "the count stays beside the cut name";
  const std::vector<float> lefts = shaped_quads_between(shaper, min.y - 4.0f, max.y + 4.0f);
  ASSERT_GT(lefts.size(), 5u);
  for (float left : lefts) EXPECT_LE(left, max.x + 1.0f);

  // The mouse rests on the middle of the row. The second frame is needed because ImGui sizes a
  // tooltip window from the contents it had in the frame before.
  ImGui::GetIO().MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
  frame();
  frame();
  const ImGuiWindow* tooltip = nullptr;
  for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    // ImGui keeps windows in this list after they are last shown; Active marks those submitted in
    // the current frame.
    if ((window->Flags & ImGuiWindowFlags_Tooltip) != 0 && window->Active) tooltip = window;
  }
  ASSERT_NE(tooltip, nullptr);
  EXPECT_GE(tooltip->Size.x, shaped_width(shaper, name)) << "the whole name";
  const float status = ImGui::CalcTextSize(fixture.app.feed_status_tooltip(1).c_str()).x;
  // The wider of the two lines, plus the padding on both sides and 2 pixels for rounding. With a
  // name of 180, a status of 150 and a padding of 8, the tooltip may be 180 to 198 pixels wide.
  EXPECT_LE(tooltip->Size.x, std::max(shaped_width(shaper, name), status) + 2.0f * ImGui::GetStyle().WindowPadding.x + 2.0f)
      << "no wider than its lines";
}

// Cuts four texts at three widths and checks what is left: a beginning of the text in memory
// order, ended between two characters, with the ellipsis after it, no wider than asked and not
// much narrower.
TEST_F(ShapedSidebar, ACutLabelIsABeginningOfItsTextWithTheEllipsisAtItsEnd) {
  const std::string ellipsis = "\u2026";
  // The texts are doubled so that they are too long even for the widest limit. Thai is joined
  // without a space, as it writes its words without spaces between them, so the cut cannot rely on
  // finding one.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"Arabic", kTitles[0].second + " " + kTitles[0].second},
      {"Hebrew", kTitles[1].second + " " + kTitles[1].second},
      {"Devanagari", kTitles[2].second + " " + kTitles[2].second},
      {"Thai", kTitles[5].second + kTitles[5].second},
  };
  TextShaper& shaper = fixture.app.text_shaper;
  for (const auto& [script, text] : texts) {
    for (float width : {60.0f, 110.0f, 170.0f}) {
      SCOPED_TRACE(std::string(script) + " at " + std::to_string(width));
      std::string shown;
      float shown_width = 0.0f, em = 0.0f;
      // Fitting and measuring run inside a window of a live frame, because both depend on the
      // current font; the results are copied out for the checks.
      ui.frame([&] {
        ImGui::Begin("labels");
        shown = ui::fit_feed_label(shaper, text, width);
        shown_width = ui::feed_label_width(shaper, shown);
        em = ImGui::GetFontSize();
        ImGui::End();
      });
      // The ellipsis takes 3 bytes in UTF-8, so a longer result proves that something of the name
      // was kept.
      ASSERT_GT(shown.size(), ellipsis.size());
      ASSERT_TRUE(shown.ends_with(ellipsis));
      const std::string kept = shown.substr(0, shown.size() - ellipsis.size());
      EXPECT_TRUE(text.starts_with(kept)) << "cut in logical order";
      // These are the byte offsets at which whole characters end. The length kept must be one of
      // them, or a letter would be parted from its vowel sign or mark.
      const std::vector<std::size_t> ends = character_ends(text);
      EXPECT_TRUE(std::find(ends.begin(), ends.end(), kept.size()) != ends.end()) << "between characters";
      EXPECT_LE(shown_width, width);
      // With an em of 16 and a limit of 110, the label must be wider than 62 and at most 110
      // pixels.
      EXPECT_GT(shown_width, width - 3.0f * em) << "as much as fits";
      EXPECT_EQ(shaper.shape(shown).replacements(), 0u);
    }
  }
  // A right-to-left text's ellipsis, last in logical order, is drawn at its left.
  const ShapedLine line = shaper.shape(texts[0].second.substr(0, 21) + ellipsis).lines(kUnboundedWidth).at(0);
  // The first glyph of a line is its leftmost. One letter with the ellipsis gives two glyphs, of
  // which the first is therefore the ellipsis, and the longer line must begin with the same one.
  // Its 21 bytes are five letters of 2 bytes, a space and five more letters, so the cut splits no
  // letter.
  const ShapedLine alone = shaper.shape("\u0628" + ellipsis).lines(kUnboundedWidth).at(0);
  ASSERT_FALSE(line.glyphs.empty());
  ASSERT_EQ(alone.glyphs.size(), 2u);
  EXPECT_EQ(line.glyphs.front().glyph, alone.glyphs.front().glyph);
}

// Feed 2 has the Devanagari name. With the sidebar hidden its row is not drawn, so the shaped
// quads found at this height belong to the name in the top bar.
TEST_F(ShapedSidebar, TheTopBarNamesTheShownFeedFromShapedGlyphsWhenTheSidebarIsHidden) {
  fixture.app.sidebar.sidebar_visible = false;
  fixture.app.state.selected_feed = 2;
  frames_with_rebuilt_fonts();
  ASSERT_TRUE(ui.has("shown_list"));
  const auto [min, max] = ui.rect("shown_list");
  TextShaper& shaper = fixture.app.text_shaper;
  EXPECT_EQ(shaper.shape(kFeedNames[2].second).replacements(), 0u);
  const std::vector<float> lefts = shaped_quads_between(shaper, min.y - 4.0f, max.y + 4.0f);
  ASSERT_GT(lefts.size(), 5u);
  for (float left : lefts) {
    EXPECT_GE(left, min.x - 4.0f);
    EXPECT_LE(left, max.x + 1.0f);
  }
}

// ImGui hides everything from "##" on in a label and uses it only for the id. The accented letters
// stand after the hashes, so their quads appear only if the names are drawn as plain text.
TEST_F(ShapedSidebar, ANameWithTwoHashesInItIsShownWhole) {
  fixture.app.state.feeds[1].name = "Notes ## \u00DFtudies";
  fixture.app.state.feeds[0].topics[0].label = "C## and \u00C6";
  frame();
  frame();
  const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  for (const auto& [probe, c] : {std::pair<std::string, ImWchar>{"feed:1", 0x00DF}, {"topic:0:C## and \u00C6", 0x00C6}}) {
    SCOPED_TRACE(probe);
    ASSERT_TRUE(ui.has(probe));
    const auto [min, max] = ui.rect(probe);
    EXPECT_TRUE(toolkit_glyph_drawn(font, c, min.y - 4.0f, max.y + 4.0f)) << "the name after its hashes";
  }
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

// One card text under a topic: the term it matches and the word whose glyphs
// must be drawn in the accent, all of them and nothing else.
struct HighlightCase {
  const char* name;
  const char* id;
  bool summary;  // the term is in the summary, not the title
  std::string text;
  std::string term;
  std::string word;  // the term, whole clusters
  // Also asks for the check that the words before the term stand to its right.
  bool right_to_left;
};

// The Hebrew case is the plain one, whose term and word are equal; the other two have terms that
// begin or end inside a cluster.
const HighlightCase kHighlightCases[] = {
    // "Study of solar cells"; the term ends inside the lam-alef ligature, so the ligature's alef is coloured too.
    {"Arabic", "ar", false,
     "\u062F\u0631\u0627\u0633\u0629 \u0627\u0644\u062E\u0644\u0627\u064A\u0627 \u0627\u0644\u0634\u0645\u0633\u064A\u0629",
     "\u0627\u0644\u062E\u0644", "\u0627\u0644\u062E\u0644\u0627", true},
    {"Hebrew", "he", false,
     "\u05DE\u05D7\u05E7\u05E8 \u05E2\u05DC \u05EA\u05D0\u05D9\u05DD \u05E1\u05D5\u05DC\u05D0\u05E8\u05D9\u05D9\u05DD",
     "\u05EA\u05D0\u05D9\u05DD", "\u05EA\u05D0\u05D9\u05DD", true},
    // The term starts at the vowel sign of one cluster and ends before the vowel sign and nasal mark of the next.
    {"Devanagari", "hi", true, "\u0938\u094C\u0930 \u0938\u0947\u0932\u094B\u0902 \u0915\u093E \u0905\u0927\u094D\u092F\u092F\u0928",
     "\u0947\u0932", "\u0938\u0947\u0932\u094B\u0902", false},
};

// "Solar energy": a Devanagari title with no term in it.
const std::string kPlainTitle = "\u0938\u094C\u0930 \u090A\u0930\u094D\u091C\u093E";

// One card for each case under a single topic. The topic's expression joins the terms with OR, so
// that it lists all three articles at once.
class ShapedHighlights : public ShapedFrames {
 protected:
  ShapedHighlights() {
    std::vector<EntryView> entries;
    std::string expression;
    for (const HighlightCase& c : kHighlightCases) {
      EntryView entry = testing::article(c.id, 1'700'000'000);
      entry.title = c.summary ? kPlainTitle : c.text;
      entry.summary = c.summary ? c.text : "";
      // Title and summary were replaced after article() made the entry, so the joined text is made
      // again to hold the term.
      entry.corpus = entry.title + " " + entry.summary;
      entries.push_back(std::move(entry));
      expression += (expression.empty() ? "" : " OR ") + c.term;
    }
    fixture.app.state.selected_feed = fixture.add_feed("World", std::move(entries));
    fixture.app.state.feeds[0].topics.push_back({"Cells", {expression}});
    fixture.app.list.selected_topic = "Cells";
    open_window(3000);
    frame();
    // The summaries are opened before another frame is drawn, so that their texts are shaped when
    // the fonts are rebuilt. The last frame then draws titles and summaries with ready glyphs.
    for (const HighlightCase& c : kHighlightCases) ui::set_summary_section_open(c.id, true);
    frame();
    rebuild_fonts();
    frame();
  }

  // A quad drawn from a shaped glyph: the glyph's slot, its colour and its centre.
  struct Quad {
    std::uint32_t slot;
    ImU32 colour;
    ImVec2 centre;
  };

  // The quads of shaped glyphs whose centre lies in the probed item, in drawing order.
  std::vector<Quad> quads_in(std::string_view id) const {
    const auto [min, max] = ui.rect(id);
    // Maps a slot's top-left corner back to its number, which lets a vertex in the draw list be
    // traced to the glyph it shows.
    std::map<std::pair<float, float>, std::uint32_t> slot_at;
    const std::vector<GlyphSlot>& slots = fixture.app.text_shaper.slots();
    for (std::uint32_t i = 0; i < slots.size(); ++i) {
      if (slots[i].ready && slots[i].x1 > slots[i].x0) slot_at.emplace(std::pair{slots[i].u0, slots[i].v0}, i);
    }
    std::vector<Quad> quads;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      const ImVector<ImDrawVert>& vertices = data->CmdLists[list]->VtxBuffer;
      for (int v = 0; v + 2 < vertices.Size; ++v) {
        const auto found = slot_at.find({vertices[v].uv.x, vertices[v].uv.y});
        if (found == slot_at.end()) continue;
        const GlyphSlot& slot = slots[found->second];
        // ImGui writes a quad's corners in order around it, so the vertex two places on is the
        // opposite one. Requiring both corners of the slot rules out a vertex that matches by
        // chance.
        if (vertices[v + 2].uv.x != slot.u1 || vertices[v + 2].uv.y != slot.v1) continue;
        const ImVec2 centre((vertices[v].pos.x + vertices[v + 2].pos.x) / 2, (vertices[v].pos.y + vertices[v + 2].pos.y) / 2);
        // The centre decides, since the edges of a glyph may reach over the item's rectangle.
        if (centre.y < min.y || centre.y > max.y || centre.x < min.x - 1 || centre.x > max.x + 1) continue;
        quads.push_back({found->second, vertices[v].col, centre});
      }
    }
    return quads;
  }

  // The glyphs of the text's single line that have a quad, each with whether its
  // bytes lie within `word` (an empty word: none) and whether before it.
  struct Expected {
    std::uint32_t slot;
    bool in_word;
    bool before_word;
  };
  std::vector<Expected> expected_glyphs(const std::string& text, const std::string& word) {
    const ShapedText& shaped = fixture.app.text_shaper.shape(text);
    // For an empty word both bounds are the text's length, so no glyph is in the word and every
    // glyph counts as before it. In the Hebrew title the word takes bytes 14 to 22: a glyph of
    // bytes 14 to 16 is in it, one of 6 to 8 before it, and one of 23 to 25 neither.
    const std::size_t begin = word.empty() ? text.size() : text.find(word);
    const std::size_t end = word.empty() ? text.size() : begin + word.size();
    std::vector<Expected> glyphs;
    const std::vector<GlyphSlot>& slots = fixture.app.text_shaper.slots();
    for (const ShapedLine& line : shaped.lines(kUnboundedWidth)) {
      for (const PlacedGlyph& glyph : line.glyphs) {
        // Leaves out the same glyphs as quads_in does, or the two lists would not line up.
        if (glyph.glyph >= slots.size() || !slots[glyph.glyph].ready || slots[glyph.glyph].x1 <= slots[glyph.glyph].x0) {
          continue;
        }
        // index is the glyph's place within this text, while glyph is its number in the shaper and
        // selects the slot. A ligature covers the bytes of all its letters, so it is in the word
        // only if the word holds them all.
        const GlyphBytes bytes = shaped.glyph_bytes().at(glyph.index);
        glyphs.push_back({glyph.glyph, bytes.begin >= begin && bytes.end <= end, bytes.end <= begin});
      }
    }
    return glyphs;
  }

  // The text's quads are its glyphs, in the accent exactly where they are the word's.
  void expect_highlighted(std::string_view id, const std::string& text, const std::string& word,
                          bool right_to_left = false) {
    const ImU32 accent_colour = ImGui::ColorConvertFloat4ToU32(ui::accent(fixture.app.state));
    const std::vector<Quad> quads = quads_in(id);
    const std::vector<Expected> expected = expected_glyphs(text, word);
    // Has to hold before the loop, which compares the two lists by position.
    ASSERT_EQ(quads.size(), expected.size()) << "the text is drawn on one line from its glyphs";
    ASSERT_FALSE(quads.empty());
    float word_right = -1e9f, before_left = 1e9f;
    int in_word = 0;
    for (std::size_t i = 0; i < quads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(quads[i].slot, expected[i].slot);
      // Compares both ways: a word glyph without the accent fails, and so does any other glyph
      // that has it.
      EXPECT_EQ(quads[i].colour == accent_colour, expected[i].in_word);
      if (expected[i].in_word) {
        ++in_word;
        word_right = std::max(word_right, quads[i].centre.x);
      }
      if (expected[i].before_word) before_left = std::min(before_left, quads[i].centre.x);
    }
    EXPECT_EQ(in_word > 0, !word.empty());
    if (right_to_left) {
      // The rightmost glyph of the word must still be left of the leftmost glyph before it in the
      // text.
      EXPECT_LT(word_right, before_left) << "the words before the term stand to its right";
    }
  }
};

TEST_F(ShapedHighlights, ShapedTitlesAndSummariesDrawExactlyTheMatchedTermsGlyphsInTheAccent) {
  for (const HighlightCase& c : kHighlightCases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.id;
    if (c.summary) {
      // The term is in the summary only, so the title of the same card must have no glyph in the
      // accent.
      expect_highlighted("title:" + id, kPlainTitle, "");
      expect_highlighted("summary_text:" + id, c.text, c.word);
    } else {
      expect_highlighted("title:" + id, c.text, c.word, c.right_to_left);
    }
  }
}

TEST_F(ShapedHighlights, TheHighlightsStayWhenTheShapersKeptTextsStartOver) {
  TextShaper& shaper = fixture.app.text_shaper;
  const std::uint64_t kept = shaper.kept_generation();
  // Each number makes a text the shaper has not seen, until it drops the texts it keeps and its
  // kept generation moves on. The next frame then has to shape the cards again, without a font
  // rebuild in between, and find the same glyphs and highlights.
  for (int i = 0; shaper.kept_generation() == kept; ++i) shaper.shape("\u05E9 " + std::to_string(i));
  frame();
  for (const HighlightCase& c : kHighlightCases) {
    SCOPED_TRACE(c.name);
    expect_highlighted(std::string(c.summary ? "summary_text:" : "title:") + c.id, c.text, c.word, c.right_to_left);
  }
}

}  // namespace
}  // namespace lumenor
