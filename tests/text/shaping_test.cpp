/*
 * Checks the text shaper against HarfBuzz run directly on the same font file, then checks line
 * breaking, missing characters, reuse of results and the link from glyphs back to bytes. A text
 * goes through TextShaper::shape to a ShapedText, whose lines(width) gives lines of placed glyphs
 * from left to right. A placed glyph holds an index into the shaper's glyphs(), and the font's own
 * glyph id is found there, so comparing with HarfBuzz takes that extra step. The tests depend on
 * the machine: the named Noto fonts must be installed, and two given emoji must be in no font.
 */
#include "text/shaping.h"

#include <gtest/gtest.h>
#include <hb.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/fonts.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// HarfBuzz's own result for a whole text in one face, with the script and
// direction it guesses.
struct ReferenceGlyph {
  // The glyph's number within its face, not a character.
  std::uint32_t glyph;
  float x;  // pen position plus offset, in ems
};

// Owns the file's bytes and the three HarfBuzz objects built on them. It cannot be copied, since
// two copies would release the same objects twice.
class ReferenceFont {
 public:
  // A file that cannot be read leaves bytes_ empty, and HarfBuzz then gets a blob without a font
  // in it.
  explicit ReferenceFont(const platform::FontFace& face) {
    auto bytes = platform::read_file(face.file);
    if (bytes) bytes_ = std::move(bytes).value();
    // In read-only mode the blob refers to the memory of bytes_ instead of copying it, so bytes_
    // must stay unchanged for as long as the blob lives.
    blob_ = hb_blob_create(bytes_.data(), static_cast<unsigned>(bytes_.size()), HB_MEMORY_MODE_READONLY, nullptr,
                           nullptr);
    face_ = hb_face_create(blob_, static_cast<unsigned>(face.index));
    font_ = hb_font_create(face_);
  }
  // The font holds a reference to the face and the face one to the blob. All are released here,
  // before the members are destroyed, so bytes_ outlives its last reader.
  ~ReferenceFont() {
    hb_font_destroy(font_);
    hb_face_destroy(face_);
    hb_blob_destroy(blob_);
  }
  ReferenceFont(const ReferenceFont&) = delete;
  ReferenceFont& operator=(const ReferenceFont&) = delete;

  // Returns the glyphs in the order they are drawn, from left to right, for right-to-left text
  // too. That is why the pen can simply move forward and the result can be compared index by index
  // with a ShapedLine.
  std::vector<ReferenceGlyph> shape(const std::string& text) const {
    hb_buffer_t* buffer = hb_buffer_create();
    // Offset 0 and length -1 take the text from its start to its end.
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, -1);
    // hb_shape needs a direction and script set on the buffer; this derives them from the text's
    // own characters.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font_, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
    // A new HarfBuzz font is scaled to its face's units per em, so dividing by that number turns
    // positions into ems.
    const float em = static_cast<float>(hb_face_get_upem(face_));
    std::vector<ReferenceGlyph> glyphs;
    float pen = 0.0f;
    for (unsigned i = 0; i < count; ++i) {
      // After shaping, the codepoint field holds a glyph id. The offset shifts this glyph without
      // moving the pen: with 1000 units per em, a first advance of 600 and a second glyph offset
      // by 50, the second x is (600 + 50) / 1000 = 0.65.
      glyphs.push_back({info[i].codepoint, (pen + static_cast<float>(position[i].x_offset)) / em});
      pen += static_cast<float>(position[i].x_advance);
    }
    // info and position point into the buffer, so it is released after the loop has read them.
    hb_buffer_destroy(buffer);
    return glyphs;
  }

  // The glyph the font maps a character to before any shaping, or 0 when it has none.
  std::uint32_t nominal_glyph(char32_t c) const {
    hb_codepoint_t glyph = 0;
    hb_font_get_nominal_glyph(font_, c, &glyph);
    return glyph;
  }

 private:
  std::string bytes_;
  hb_blob_t* blob_ = nullptr;
  hb_face_t* face_ = nullptr;
  hb_font_t* font_ = nullptr;
};

// The glyph ids of a line, and the font files they come from.
std::vector<std::uint32_t> glyph_ids(const TextShaper& shaper, const ShapedLine& line) {
  // An id has meaning within one face alone, so equal lists prove equal glyphs only where the same
  // fonts were used.
  std::vector<std::uint32_t> ids;
  for (const PlacedGlyph& glyph : line.glyphs) ids.push_back(shaper.glyphs()[glyph.glyph].glyph);
  return ids;
}

// The script names the case in failures; the family is the font the shaper is expected to choose
// without being told.
struct ScriptCase {
  const char* script;
  std::string text;
  const char* family;
  bool right_to_left;
};

const ScriptCase kScriptCases[] = {
    {"Arabic", "\u0627\u0644\u0633\u0644\u0627\u0645 \u0639\u0644\u064A\u0643\u0645", "Noto Sans Arabic", true},
    {"Arabic with marks", "\u0645\u064F\u062D\u064E\u0645\u0651\u064E\u062F", "Noto Sans Arabic", true},
    {"Hebrew", "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", "Noto Sans Hebrew", true},
    {"Devanagari", "\u0939\u093F\u0928\u094D\u0926\u0940 \u0935\u093F\u0915\u093F\u092A\u0940\u0921\u093F\u092F\u093E",
     "Noto Sans Devanagari", false},
    {"Devanagari conjuncts", "\u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F \u0936\u094D\u0930\u0940",
     "Noto Sans Devanagari", false},
    {"Thai", "\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22\u0E07\u0E48\u0E32\u0E22\u0E19\u0E34\u0E14\u0E40\u0E14\u0E35\u0E22\u0E27",
     "Noto Sans Thai", false},
};

TEST(TextShaping, EachScriptIsShapedAsHarfBuzzShapesItInItsNotoFont) {
  TextShaper shaper;
  for (const ScriptCase& c : kScriptCases) {
    SCOPED_TRACE(c.script);
    // ASSERT, because the result is dereferenced below and an absent font must end the test with
    // its name.
    auto face = platform::find_font(c.family);
    ASSERT_TRUE(face) << c.family << " is not installed";
    const ReferenceFont reference(*face);
    const std::vector<ReferenceGlyph> expected = reference.shape(c.text);

    const ShapedText& shaped = shaper.shape(c.text);
    const std::vector<ShapedLine>& lines = shaped.lines(kUnboundedWidth);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].right_to_left, c.right_to_left);
    EXPECT_EQ(shaped.replacements(), 0u);
    // The loop indexes both lists by the same i, so a difference in length has to stop the test
    // first.
    ASSERT_EQ(lines[0].glyphs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      const PlacedGlyph& glyph = lines[0].glyphs[i];
      EXPECT_EQ(shaper.glyphs()[glyph.glyph].glyph, expected[i].glyph);
      // A matching id could also come from another font, so the face is checked too, by comparing
      // the size of its file with that of the expected one.
      EXPECT_EQ(shaper.face_file(shaper.glyphs()[glyph.glyph].face).size(),
                platform::read_file(face->file).value().size())
          << "drawn from " << c.family;
      // The tolerance is in ems: 1e-4 is 0.0016 pixels at a 16-pixel font size.
      EXPECT_NEAR(glyph.x, expected[i].x, 1e-4);
    }
  }
}

TEST(TextShaping, ArabicLettersTakeTheirJoinedForms) {
  // Seen, lam, alef, meem: the first letter begins a word, so it is not drawn
  // in its isolated form; the rightmost glyph is the first letter.
  const std::string word = "\u0633\u0644\u0627\u0645";
  TextShaper shaper;
  const ShapedLine& line = shaper.shape(word).lines(kUnboundedWidth).at(0);
  const ReferenceFont reference(*platform::find_font("Noto Sans Arabic"));
  ASSERT_FALSE(line.glyphs.empty());
  const std::uint32_t first_letter = shaper.glyphs()[line.glyphs.back().glyph].glyph;
  // The nominal glyph is the isolated form. Had the letters been drawn one by one without joining,
  // the two ids would be equal.
  EXPECT_NE(first_letter, reference.nominal_glyph(U'\u0633'));
  EXPECT_GT(line.glyphs.back().x, line.glyphs.front().x) << "the word reads from the right";
}

// Where each word of a one-line text sits: the smallest and largest x of the
// glyphs of the words, shaped alone, found in the line.
TEST(TextShaping, LatinInsideHebrewKeepsItsOrderWhileTheWordsAroundItReadRightToLeft) {
  TextShaper shaper;
  const std::string first = "\u05E9\u05DC\u05D5\u05DD";   // the first word read
  const std::string second = "\u05E2\u05D5\u05DC\u05DD";  // the last word read
  // A copy, so that the shape() calls below cannot affect the line being examined.
  const ShapedLine line = shaper.shape(first + " DNA " + second).lines(kUnboundedWidth).at(0);
  EXPECT_TRUE(line.right_to_left);
  const std::vector<std::uint32_t> ids = glyph_ids(shaper, line);
  const std::vector<std::uint32_t> first_ids = glyph_ids(shaper, shaper.shape(first).lines(kUnboundedWidth).at(0));
  const std::vector<std::uint32_t> second_ids = glyph_ids(shaper, shaper.shape(second).lines(kUnboundedWidth).at(0));
  const std::vector<std::uint32_t> latin_ids = glyph_ids(shaper, shaper.shape("DNA").lines(kUnboundedWidth).at(0));
  // Gives the index at which a word's glyphs begin in the line. std::search returns the end when
  // the word is absent, which makes the index ids.size(); the three assertions below rule that out
  // before positions are compared.
  auto at = [&ids](const std::vector<std::uint32_t>& part) {
    return std::search(ids.begin(), ids.end(), part.begin(), part.end()) - ids.begin();
  };
  const auto second_at = at(second_ids), latin_at = at(latin_ids), first_at = at(first_ids);
  ASSERT_LT(second_at, static_cast<long>(ids.size()));
  ASSERT_LT(latin_at, static_cast<long>(ids.size()));
  ASSERT_LT(first_at, static_cast<long>(ids.size()));
  EXPECT_LT(second_at, latin_at) << "the last word is at the left";
  EXPECT_LT(latin_at, first_at) << "the first word is at the right";
}

TEST(TextShaping, ARightToLeftParagraphBreaksIntoLinesThatStartWithItsFirstWords) {
  TextShaper shaper;
  const std::string two_words = "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD";
  const ShapedLine alone = shaper.shape(two_words).lines(kUnboundedWidth).at(0);
  const ShapedText& shaped = shaper.shape(two_words + " " + two_words + " " + two_words);
  // Six words in lines wide enough for two give three lines. The extra 0.2 em absorbs rounding and
  // is too little for a third word.
  const std::vector<ShapedLine>& lines = shaped.lines(alone.width + 0.2f);
  ASSERT_EQ(lines.size(), 3u);
  for (const ShapedLine& line : lines) {
    // Equality with the pair shaped alone also shows that the space at a break adds neither a
    // glyph nor width to its line.
    EXPECT_EQ(glyph_ids(shaper, line), glyph_ids(shaper, alone));
    EXPECT_NEAR(line.width, alone.width, 1e-4);
  }
  EXPECT_EQ(shaped.lines(kUnboundedWidth).size(), 1u) << "the lines of another width are computed again";
}

TEST(TextShaping, ThaiBreaksBetweenWordsThoughItWritesNoSpaces) {
  TextShaper shaper;
  const std::string text = "\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22\u0E07\u0E48\u0E32\u0E22\u0E19\u0E34\u0E14"
                           "\u0E40\u0E14\u0E35\u0E22\u0E27";
  const ShapedText& shaped = shaper.shape(text);
  // Copied, because lines() is called again on the same ShapedText with another width.
  const ShapedLine one_line = shaped.lines(kUnboundedWidth).at(0);
  const float whole = one_line.width;
  const std::vector<ShapedLine> lines = shaped.lines(whole * 0.6f);
  ASSERT_GE(lines.size(), 2u);
  std::size_t glyphs = 0;
  for (const ShapedLine& line : lines) {
    EXPECT_LE(line.width, whole * 0.6f + 1e-4);
    glyphs += line.glyphs.size();
  }
  // Breaking must neither lose nor add glyphs: the lines together have as many as the unbroken
  // text.
  EXPECT_EQ(glyphs, one_line.glyphs.size());
  // "ภาษาไทย" ("Thai language") is the first word: the first line ends at a word's end.
  const std::size_t first_word = shaper.shape("\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22").lines(kUnboundedWidth)
                                     .at(0).glyphs.size();
  const std::size_t first_two = shaper.shape("\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22\u0E07\u0E48\u0E32\u0E22")
                                    .lines(kUnboundedWidth).at(0).glyphs.size();
  // How many words fit in 60 percent of the width depends on the font, so the end of the first or
  // of the second word is accepted. A count between the two would mean a break inside a word.
  EXPECT_TRUE(lines[0].glyphs.size() == first_word || lines[0].glyphs.size() == first_two)
      << lines[0].glyphs.size();
}

TEST(TextShaping, AnEmojiNoFontHasIsOneReplacementGlyphWhateverSpellsIt) {
  const struct {
    const char* what;
    std::string emoji;
  } cases[] = {
      {"alone", "\U0001F9EA"},
      {"with a skin tone and a presentation selector", "\U0001F9EA\U0001F3FD\uFE0F"},
      {"joined to another emoji", "\U0001FAE0\u200D\U0001F525"},
  };
  // The test fails rather than skips where a font has these emoji, because the replacement count
  // below would then be wrong for a reason outside the shaper.
  ASSERT_FALSE(platform::find_font_for(U'\U0001F9EA')) << "a font on this machine has the test tube";
  ASSERT_FALSE(platform::find_font_for(U'\U0001FAE0')) << "a font on this machine has the melting face";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TextShaper shaper;
    // The two spaces are intended: "Lab " and " work" around an emoji hold the same nine
    // characters, so the emoji must account for exactly one more glyph, even when it is spelled
    // with three code points.
    const std::size_t plain_glyphs = shaper.shape("Lab  work").lines(kUnboundedWidth).at(0).glyphs.size();
    const ShapedText& shaped = shaper.shape("Lab " + c.emoji + " work");
    EXPECT_EQ(shaped.replacements(), 1u);
    EXPECT_EQ(shaped.lines(kUnboundedWidth).at(0).glyphs.size(), plain_glyphs + 1);
  }
}

// Each character asks fontconfig at most once, and a text at most a few dozen
// times: a text of thousands of characters no font has is still shaped at once.
TEST(TextShaping, ThousandsOfCharactersNoFontHasAreEachOneReplacement) {
  std::string text;
  // Private-use characters U+100000 to U+101387, which fonts normally leave out.
  for (char32_t c = 0x100000; c < 0x100000 + 5000; ++c) append_utf8(text, c);
  TextShaper shaper;
  const ShapedText& shaped = shaper.shape(text + " \u0928\u092E\u0938\u094D\u0924\u0947");
  EXPECT_EQ(shaped.replacements(), 5000u);
  const std::vector<ShapedLine>& lines = shaped.lines(40.0f);
  // Fifty lines of 40 em hold 2000 em, so more than fifty are needed once a replacement is wider
  // than 0.4 em on average.
  EXPECT_GT(lines.size(), 50u) << "a text with no break opportunity breaks between clusters";
  for (const ShapedLine& line : lines) EXPECT_LE(line.width, 40.0f + 1e-3);
  // Uses the same shaper again: the thousands of failed lookups before must not stop a later text
  // from finding its font.
  EXPECT_EQ(shaper.shape("\u0928\u092E\u0938\u094D\u0924\u0947").replacements(), 0u)
      << "a known script still finds its font";
}

TEST(TextShaping, ATextIsShapedOnceAndItsGlyphsAreKept) {
  TextShaper shaper;
  const std::string text = "\u0928\u092E\u0938\u094D\u0924\u0947";
  const ShapedText* first = &shaper.shape(text);
  const std::uint64_t generation = shaper.glyph_generation();
  EXPECT_GT(generation, 0u);
  // Compares addresses, so the second call must return the stored object and not merely an equal
  // one.
  EXPECT_EQ(&shaper.shape(text), first);
  EXPECT_EQ(shaper.glyph_generation(), generation) << "no glyph is added again";
  // These are the first two letters of the text above, so the text is new to the shaper but its
  // glyphs are not.
  shaper.shape("\u0928\u092E");
  EXPECT_EQ(shaper.glyph_generation(), generation) << "a text of known glyphs brings none";
}

TEST(TextShaping, OnlyTextsTheToolkitCannotDrawByCharacterNeedShaping) {
  // The extra characters the caller says it can draw. They decide between two emoji in the cases:
  // U+1F504 is listed and needs no shaping, U+1F9EA is not and does.
  const char32_t drawable[] = {U'\U0001F504'};
  const struct {
    const char* text;
    bool needs;
  } cases[] = {
      {"Perovskite tandem cells", false},
      {"\u00C9mile Zo\u00EB, na\u00EFve \u00E5ngstr\u00F6m", false},
      {"\u03B1-helix \u0411\u0435\u043B\u043E\u043A", false},
      {"\u4E2D\u6587 \u65E5\u672C\u8A9E \uD55C\uAD6D\uC5B4 \u2014 \u2192 \u2605", false},
      {"Solar \U0001F504 cells", false},
      {"\u0627\u0644\u0633\u0644\u0627\u0645", true},
      {"Title \u05E9\u05DC\u05D5\u05DD", true},
      {"\u0928\u092E\u0938\u094D\u0924\u0947", true},
      {"\u09AC\u09BE\u0982\u09B2\u09BE", true},
      {"\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD", true},
      {"\u0E20\u0E32\u0E29\u0E32", true},
      {"\u1230\u120B\u121D", true},
      {"\u0532\u0561\u0580\u0565\u0582", true},
      {"\u10D2\u10D0\u10DB\u10D0\u10E0\u10EF\u10DD\u10D1\u10D0", true},
      {"Lab \U0001F9EA work", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(needs_shaping(c.text, drawable), c.needs);
  }
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

TEST(TextShaping, ATextIsCutOnlyBetweenItsVisibleCharacters) {
  const struct {
    const char* script;
    std::string text;
    std::vector<std::size_t> ends;
  } cases[] = {
      {"Latin with a combining accent", "e\u0301x", {3, 4}},
      {"Devanagari with a vowel sign", "\u0938\u094C\u0930", {6, 9}},
      {"Arabic with its vowel marks", "\u0628\u0650\u0633\u0652\u0645\u0650", {4, 8, 12}},
      {"Hebrew with niqqud", "\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD", {6, 8, 12, 14}},
      {"Thai with a vowel above", "\u0E28\u0E36\u0E01", {6, 9}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(character_ends(c.text), c.ends);
  }
}

TEST(TextShaping, EachGlyphNamesTheBytesOfItsWholeClusterInTheText) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      // "الخلايا": lam and alef join into one glyph.
      {"Arabic with a ligature", "\u062F\u0631\u0627\u0633\u0629 \u0627\u0644\u062E\u0644\u0627\u064A\u0627"},
      {"Latin inside Hebrew", "\u05E9\u05DC\u05D5\u05DD DNA \u05E2\u05D5\u05DC\u05DD"},
      {"Devanagari clusters", "\u0938\u094C\u0930 \u0938\u0947\u0932\u094B\u0902 \u0905\u0927\u094D\u092F\u092F\u0928"},
      {"two paragraphs", "\u05E9\u05DC\u05D5\u05DD\r\n\u0938\u0947\u0932\u094B\u0902"},
      {"an emoji no font has", "\u05E9\u05DC\u05D5\u05DD \U0001F9EA\U0001F3FD\uFE0F \u05E2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TextShaper shaper;
    const ShapedText& shaped = shaper.shape(c.text);
    const std::vector<GlyphBytes>& bytes = shaped.glyph_bytes();
    // HarfBuzz's clusters may be finer than user-perceived characters (a
    // half form before the rest of a conjunct), never finer than code points.
    auto on_boundary = [&](std::size_t at) {
      // In UTF-8 a continuation byte has 10 as its top bits. Shin is D7 A9: D7 & C0 is C0, a
      // boundary, while A9 & C0 is 80, the middle of a character.
      return at == c.text.size() || (static_cast<unsigned char>(c.text[at]) & 0xC0) != 0x80;
    };
    // Flags rather than counts, since several glyphs may share one cluster and mark the same bytes
    // again.
    std::vector<int> covered(c.text.size(), 0);
    std::size_t placed = 0;
    for (const ShapedLine& line : shaped.lines(kUnboundedWidth)) {
      for (const PlacedGlyph& glyph : line.glyphs) {
        ++placed;
        // The index leads from a placed glyph to its entry in glyph_bytes(), whatever order the
        // line is drawn in; it is checked before it is used.
        ASSERT_LT(glyph.index, bytes.size());
        const GlyphBytes cluster = bytes[glyph.index];
        ASSERT_LT(cluster.begin, cluster.end);
        ASSERT_LE(cluster.end, c.text.size());
        EXPECT_TRUE(on_boundary(cluster.begin) && on_boundary(cluster.end)) << cluster.begin << "-" << cluster.end;
        for (std::size_t b = cluster.begin; b < cluster.end; ++b) covered[b] = 1;
      }
    }
    EXPECT_EQ(placed, bytes.size()) << "every glyph is placed once";
    // Every byte but the line break belongs to a cluster; clusters of different glyphs are equal or apart.
    for (std::size_t b = 0; b < c.text.size(); ++b) {
      // In the two-paragraph case the Hebrew word fills bytes 0 to 7, so \r and \n at 8 and 9 are
      // the ones that must stay uncovered.
      EXPECT_EQ(covered[b], c.text[b] == '\r' || c.text[b] == '\n' ? 0 : 1) << "byte " << b;
    }
    for (const GlyphBytes& one : bytes) {
      for (const GlyphBytes& other : bytes) {
        // Ranges 0-4 and 0-4, or 0-4 and 4-6, pass; 0-4 and 2-6 overlap in part and fail.
        EXPECT_TRUE((one.begin == other.begin && one.end == other.end) || one.end <= other.begin ||
                    other.end <= one.begin);
      }
    }
  }
  // Right to left, the glyphs drawn from the left are of the text's last bytes.
  TextShaper shaper;
  const std::string hebrew = "\u05E9\u05DC\u05D5\u05DD";
  const ShapedText& shaped = shaper.shape(hebrew);
  const std::vector<PlacedGlyph>& glyphs = shaped.lines(kUnboundedWidth).at(0).glyphs;
  ASSERT_EQ(glyphs.size(), 4u);
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    // Four letters of two bytes make 8. The leftmost glyph, i = 0, begins at 8 - 2 = 6, the last
    // letter, and i = 3 begins at 0, the first.
    EXPECT_EQ(shaped.glyph_bytes()[glyphs[i].index].begin, hebrew.size() - 2 * (i + 1));
  }
}

}  // namespace
}  // namespace lumenor
