#pragma once

// Text the interface toolkit cannot draw character by character: right-to-left
// scripts (Arabic, Hebrew), scripts whose letters join or reorder into
// clusters (Devanagari, Bengali, Tamil, Thai and the like), the other scripts
// of the Noto fonts, and characters above U+FFFF. Such a text is ordered with
// FriBidi, shaped with HarfBuzz over fonts that fontconfig finds for its
// scripts (each opened when a text first needs it), and kept, so that drawing
// it again only places the glyphs it already has.

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumenor {

// Whether drawing the text needs shaping: it holds a character of a script
// other than Latin, Greek, Cyrillic and those of Chinese, Japanese and Korean,
// or a character above U+FFFF that is not among `drawable` (emoji the
// interface draws by itself).
bool needs_shaping(std::string_view text, std::span<const char32_t> drawable = {});

// The byte offsets at which the text may be cut without splitting a
// user-perceived character (a letter with its marks, a cluster), in order,
// after 0 and up to and including text.size().
std::vector<std::size_t> character_ends(std::string_view text);

// One glyph of one font face.
struct FaceGlyph {
  std::uint32_t face = 0;
  std::uint32_t glyph = 0;
  auto operator<=>(const FaceGlyph&) const = default;
};

// The bytes [begin, end) of a shaped text that one glyph's cluster stands for.
struct GlyphBytes {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A glyph of a line: `glyph` indexes the shaper's glyph table; `x` is the
// pen position from the line's left end and `y` the offset above the
// baseline, both in ems.
struct PlacedGlyph {
  std::uint32_t glyph = 0;
  std::uint32_t index = 0;  // the glyph's place in ShapedText::glyph_bytes()
  float x = 0.0f;
  float y = 0.0f;
};

// One line in visual order, left to right.
struct ShapedLine {
  std::vector<PlacedGlyph> glyphs;
  float width = 0.0f;  // ems
  // The paragraph reads right to left, so the line sits at the right.
  bool right_to_left = false;
};

inline constexpr float kUnboundedWidth = std::numeric_limits<float>::infinity();

// A text shaped once: its paragraphs as runs of glyphs in logical order,
// broken into lines for any width on demand.
class ShapedText {
 public:
  // The lines no wider than `width` ems, breaking where the line-breaking
  // rules allow (between clusters where a word alone is wider); one line per
  // paragraph for kUnboundedWidth. The lines of the last width are kept.
  const std::vector<ShapedLine>& lines(float width) const;
  // Characters drawn as the replacement glyph because no font has them.
  std::size_t replacements() const { return replacements_; }
  // Per glyph of the text, by PlacedGlyph::index, the bytes of the text its
  // cluster was shaped from: every glyph of a cluster (a ligature, a letter
  // with its marks) has the cluster's whole bytes.
  const std::vector<GlyphBytes>& glyph_bytes() const { return glyph_bytes_; }

 private:
  friend class TextShaper;

  struct Glyph {
    std::uint32_t glyph = 0;
    std::uint32_t index = 0;  // into glyph_bytes_
    float advance = 0.0f;
    float x_offset = 0.0f;
    float y_offset = 0.0f;
  };
  // Glyphs of one cluster, which a line never splits.
  struct Cluster {
    std::uint32_t run = 0;
    std::uint32_t first_glyph = 0;
    std::uint32_t glyph_end = 0;
    float width = 0.0f;
    bool space = false;
    bool break_before = false;
  };
  struct Run {
    std::vector<Glyph> glyphs;  // visual order
    std::uint8_t level = 0;     // bidirectional embedding level
  };
  struct Paragraph {
    std::vector<Run> runs;
    std::vector<Cluster> clusters;  // logical order
    bool right_to_left = false;
  };

  void break_paragraph(const Paragraph& paragraph, float width, std::vector<ShapedLine>& out) const;
  ShapedLine make_line(const Paragraph& paragraph, std::size_t first, std::size_t end) const;

  std::vector<Paragraph> paragraphs_;
  std::vector<GlyphBytes> glyph_bytes_;
  std::size_t replacements_ = 0;
  mutable float lines_width_ = -1.0f;
  mutable std::vector<ShapedLine> lines_;
};

// Where the font atlas holds a glyph's pixels, as the font builder set them:
// texture coordinates and the quad around the pen on the baseline, in pixels
// at the atlas's pixels per em.
struct GlyphSlot {
  bool ready = false;
  float u0 = 0.0f, v0 = 0.0f, u1 = 0.0f, v1 = 0.0f;
  float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
};

class TextShaper {
 public:
  TextShaper();
  ~TextShaper();
  TextShaper(TextShaper&&) noexcept;
  TextShaper& operator=(TextShaper&&) noexcept;

  // The text shaped, on its first use; later calls return what was kept. The
  // reference holds until the next call (which may start the kept texts over).
  const ShapedText& shape(std::string_view text);

  // Grows whenever the kept texts are started over: a text shaped again may
  // have other glyphs than before.
  std::uint64_t kept_generation() const;

  // Every glyph of the shaped texts, in the order first met.
  const std::vector<FaceGlyph>& glyphs() const;
  // Grows whenever a shaped text brings glyphs not met before.
  std::uint64_t glyph_generation() const;
  // The font file of a face (whole) and the face's index in it, for rasterising.
  const std::string& face_file(std::uint32_t face) const;
  int face_index(std::uint32_t face) const;
  // The text face's em over its font size: the toolkit sizes a font by its
  // ascent minus descent, not by its em.
  float em_per_font_size() const;

  // The atlas's slots, one per glyph (glyphs() order), and its pixels per em.
  const std::vector<GlyphSlot>& slots() const;
  float slot_pixels_per_em() const;
  void set_slots(std::vector<GlyphSlot> slots, float pixels_per_em);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenor
