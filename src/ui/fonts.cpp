#include "ui/fonts.h"

#include <imgui.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/fonts.h"
#include "text/shaping.h"
#include "text/utf8.h"
#include "ui/icons.h"

namespace lumenor::ui {
namespace {

// Symbola's glyphs are smaller than DejaVu's at the same pixel size (the
// toolkit sizes a font by ascent minus descent); this matches their ems.
constexpr float kSymbolScale = 1.09f;

// Basic Latin, Latin-1 and Latin Extended-A, and general punctuation: what
// names and notes typed on a Western keyboard need.
constexpr ImWchar kBaseRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0};

// Chinese, Japanese and Korean blocks; the CJK font is only loaded for them.
constexpr std::pair<char32_t, char32_t> kCjkBlocks[] = {
    {0x2E80, 0x2FDF}, {0x3000, 0x30FF}, {0x3130, 0x318F}, {0x31F0, 0x9FFF},
    {0xA960, 0xA97F}, {0xAC00, 0xD7FF}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFFEF},
};

bool uses_cjk(const CodePointSet& characters) {
  for (const auto& [first, last] : characters.ranges()) {
    for (const auto& [block_first, block_last] : kCjkBlocks) {
      if (first <= block_last && last >= block_first) return true;
    }
  }
  return false;
}

// The glyph ranges of the fonts: the base, the interface's characters and the articles'.
ImVector<ImWchar> glyph_ranges(const CodePointSet& text_characters) {
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(kBaseRanges);
  builder.AddText(kInterfaceCharacters.data(), kInterfaceCharacters.data() + kInterfaceCharacters.size());
  for (const auto& [first, last] : text_characters.ranges()) {
    for (char32_t c = first; c <= last; ++c) builder.AddChar(static_cast<ImWchar>(c));
  }
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);
  return ranges;
}

constexpr float kHeadingScale = 1.4f;

constexpr ImWchar kVariationSelectors[] = {0xFE0E, 0xFE0F};

// The font files of one atlas build, each read once (whole, in large reads)
// and shared by every font that uses it; the atlas does not own them, so they
// must outlive the build.
class FontFiles {
 public:
  // The file's bytes, or null when it cannot be read.
  const std::string* bytes(const std::filesystem::path& path) {
    auto [found, added] = files_.try_emplace(path.string());
    if (added) {
      if (auto text = platform::read_file(path)) found->second = std::move(text).value();
    }
    return found->second ? &*found->second : nullptr;
  }

  // Whether `data` is the start of one of these files.
  bool holds(const void* data) const {
    return std::any_of(files_.begin(), files_.end(),
                       [data](const auto& file) { return file.second && file.second->data() == data; });
  }

 private:
  std::map<std::string, std::optional<std::string>> files_;
};

const unsigned char* font_data(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Hands a font file to the atlas, which reads it during the build only. The
// atlas would copy data it does not own, once per font (megabytes each), so it
// is told it owns the file until give_back_font_files() after the build.
ImFont* add_font_file(ImFontAtlas& atlas, const std::string& bytes, float size, ImFontConfig config,
                      const ImWchar* ranges) {
  config.FontDataOwnedByAtlas = true;
  return atlas.AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), size, &config,
                                    ranges);
}

// The files belong to `files`, not to the atlas, which must not free them.
void give_back_font_files(ImFontAtlas& atlas, const FontFiles& files) {
  for (ImFontConfig& config : atlas.ConfigData) {
    if (files.holds(config.FontData)) config.FontDataOwnedByAtlas = false;
  }
}

// A font file opened with stb_truetype, scaled the way the atlas scales it.
struct TrueTypeFont {
  stbtt_fontinfo info{};
  float scale = 0.0f;

  static std::optional<TrueTypeFont> open(const std::string* bytes, float pixel_size, int index = 0) {
    if (bytes == nullptr) return std::nullopt;
    TrueTypeFont font;
    int offset = stbtt_GetFontOffsetForIndex(font_data(*bytes), index);
    if (offset < 0 || !stbtt_InitFont(&font.info, font_data(*bytes), offset)) return std::nullopt;
    font.scale = stbtt_ScaleForPixelHeight(&font.info, pixel_size);
    return font;
  }

  // The baseline's distance from the line top, rounded as the atlas does.
  float ascent() const {
    int ascent = 0, descent = 0, line_gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &line_gap);
    return std::floor(static_cast<float>(ascent) * scale + 1.0f);
  }

  // Ascent minus descent, by which the toolkit sizes a font, in ems.
  float height_in_ems() const {
    int ascent = 0, descent = 0, line_gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &line_gap);
    return static_cast<float>(ascent - descent) * stbtt_ScaleForMappingEmToPixels(&info, 1.0f);
  }
};

struct PendingGlyph {
  int rect_id;
  int glyph_index;
  float scale;
};

// Reserves atlas space for each emoji that the symbol font has; the pixels
// are written once the atlas is built.
void reserve_emoji(ImFontAtlas& atlas, ImFont* font, const TrueTypeFont& symbols, float baseline,
                   std::vector<PendingGlyph>& pending) {
  for (const EmojiGlyph& emoji : kEmojiGlyphs) {
    int glyph = stbtt_FindGlyphIndex(&symbols.info, static_cast<int>(emoji.emoji));
    if (glyph == 0) continue;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBox(&symbols.info, glyph, symbols.scale, symbols.scale, &x0, &y0, &x1, &y1);
    int advance = 0, left_bearing = 0;
    stbtt_GetGlyphHMetrics(&symbols.info, glyph, &advance, &left_bearing);
    if (x1 <= x0 || y1 <= y0) continue;
    int id = atlas.AddCustomRectFontGlyph(font, static_cast<ImWchar>(emoji.private_use), x1 - x0, y1 - y0,
                                          std::round(static_cast<float>(advance) * symbols.scale),
                                          ImVec2(static_cast<float>(x0), baseline + static_cast<float>(y0)));
    pending.push_back({id, glyph, symbols.scale});
  }
}

// Rasterises a glyph into the rectangle reserved for it in the built atlas;
// returns the rectangle, or null when the atlas had no room for it.
const ImFontAtlasCustomRect* write_glyph(ImFontAtlas& atlas, int rect_id, const stbtt_fontinfo& font, int glyph,
                                         float scale) {
  const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(rect_id);
  if (rect == nullptr || !rect->IsPacked()) return nullptr;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  stbtt_MakeGlyphBitmap(&font, pixels + rect->Y * width + rect->X, rect->Width, rect->Height, width, scale, scale,
                        glyph);
  return rect;
}

void write_emoji(ImFontAtlas& atlas, const TrueTypeFont& symbols, const std::vector<PendingGlyph>& pending) {
  for (const PendingGlyph& glyph : pending) {
    write_glyph(atlas, glyph.rect_id, symbols.info, glyph.glyph_index, glyph.scale);
  }
}

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// What extends an emoji into one symbol: presentation selectors, skin tones,
// tag characters and the keycap.
bool extends_emoji(char32_t c) {
  return c == 0xFE0E || c == 0xFE0F || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

// The end of the emoji whose first character ends at `pos`, past its
// extensions and what zero-width joiners join on.
std::size_t emoji_end(std::string_view text, std::size_t pos, char32_t first) {
  std::size_t next = pos;
  if (is_regional_indicator(first) && next < text.size()) {
    std::size_t after = next;
    if (is_regional_indicator(decode_utf8(text, after))) next = after;
  }
  while (next < text.size()) {
    std::size_t after = next;
    const char32_t c = decode_utf8(text, after);
    if (c == 0x200D) {
      if (after < text.size()) decode_utf8(text, after);
    } else if (!extends_emoji(c)) {
      break;
    }
    next = after;
  }
  return next;
}

std::optional<char32_t> private_use_for(char32_t emoji) {
  for (const EmojiGlyph& glyph : kEmojiGlyphs) {
    if (glyph.emoji == emoji) return glyph.private_use;
  }
  return std::nullopt;
}

}  // namespace

float font_pixel_size(float ui_scale) { return std::round(kFontSize * ui_scale); }

bool fonts_built_for(float ui_scale) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // The window frees the atlas's pixels once they are uploaded, so the fonts
  // tell what was built.
  return atlas.Fonts.Size > 0 && atlas.Fonts[0]->FontSize == font_pixel_size(ui_scale);
}

namespace {

// The CJK font's file and the face to use in it.
struct CjkFace {
  const std::string* bytes = nullptr;
  int index = 0;
};

// One font of the atlas: the text face at `size`, Symbola merged in for
// symbols, the CJK face for what neither has, the emoji glyphs, and
// zero-width presentation selectors. A font merged later only adds the
// characters the earlier ones lack.
ImFont* add_font(ImFontAtlas& atlas, const std::string* text_file, const std::string* symbol_file,
                 const CjkFace* cjk, float size, const ImVector<ImWchar>& ranges,
                 std::vector<PendingGlyph>& pending) {
  ImFont* font = nullptr;
  if (text_file != nullptr) font = add_font_file(atlas, *text_file, size, ImFontConfig(), ranges.Data);
  if (font == nullptr) {
    ImFontConfig config;
    config.SizePixels = size;
    font = atlas.AddFontDefault(&config);
  }
  if (symbol_file != nullptr) {
    ImFontConfig merge;
    merge.MergeMode = true;
    add_font_file(atlas, *symbol_file, size * kSymbolScale, merge, ranges.Data);
    auto symbols = TrueTypeFont::open(symbol_file, size * kSymbolScale);
    auto text = TrueTypeFont::open(text_file, size);
    if (symbols && text) reserve_emoji(atlas, font, *symbols, text->ascent(), pending);
  }
  if (cjk != nullptr) {
    ImFontConfig merge;
    merge.MergeMode = true;
    merge.FontNo = cjk->index;
    // Sized so that its em is the text font's: the CJK face's ascent and
    // descent span far more of its em than DejaVu's, and it would look small.
    auto text = TrueTypeFont::open(text_file, size);
    auto face = TrueTypeFont::open(cjk->bytes, size, cjk->index);
    const float cjk_size = text && face ? size / text->height_in_ems() * face->height_in_ems() : size;
    add_font_file(atlas, *cjk->bytes, cjk_size, merge, ranges.Data);
  }
  // Emoji presentation selectors in labels take no space rather than showing
  // as missing glyphs; their one-pixel rectangles stay transparent.
  for (ImWchar selector : kVariationSelectors) atlas.AddCustomRectFontGlyph(font, selector, 1, 1, 0.0f);
  return font;
}

// The shaper's glyphs: atlas space reserved before the build, pixels written after it.
class ShapedGlyphs {
 public:
  ShapedGlyphs(const TextShaper& shaper, float pixels_per_em)
      : shaper_(shaper), pixels_per_em_(pixels_per_em), slots_(shaper.glyphs().size()) {}

  void reserve(ImFontAtlas& atlas) {
    const std::vector<FaceGlyph>& glyphs = shaper_.glyphs();
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      const stbtt_fontinfo* info = face(glyphs[i].face);
      if (info == nullptr) continue;
      const float scale = stbtt_ScaleForMappingEmToPixels(info, pixels_per_em_);
      const int glyph = static_cast<int>(glyphs[i].glyph);
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      stbtt_GetGlyphBitmapBox(info, glyph, scale, scale, &x0, &y0, &x1, &y1);
      GlyphSlot& slot = slots_[i];
      slot.x0 = static_cast<float>(x0);
      slot.y0 = static_cast<float>(y0);
      slot.x1 = static_cast<float>(x1);
      slot.y1 = static_cast<float>(y1);
      // A glyph without ink (a space) is ready with nothing to draw.
      slot.ready = x1 <= x0 || y1 <= y0;
      if (slot.ready) continue;
      pending_.push_back({i, atlas.AddCustomRectRegular(x1 - x0, y1 - y0), info, glyph, scale});
    }
  }

  // Writes the pixels into the built atlas and tells the shaper where they are.
  void write(ImFontAtlas& atlas, TextShaper& shaper) {
    for (const Pending& glyph : pending_) {
      const ImFontAtlasCustomRect* rect = write_glyph(atlas, glyph.rect_id, *glyph.info, glyph.glyph, glyph.scale);
      if (rect == nullptr) continue;
      ImVec2 uv0, uv1;
      atlas.CalcCustomRectUV(rect, &uv0, &uv1);
      GlyphSlot& slot = slots_[glyph.slot];
      slot.u0 = uv0.x;
      slot.v0 = uv0.y;
      slot.u1 = uv1.x;
      slot.v1 = uv1.y;
      slot.ready = true;
    }
    shaper.set_slots(std::move(slots_), pixels_per_em_);
  }

 private:
  struct Pending {
    std::size_t slot;
    int rect_id;
    const stbtt_fontinfo* info;
    int glyph;
    float scale;
  };

  const stbtt_fontinfo* face(std::uint32_t number) {
    auto [found, added] = faces_.try_emplace(number);
    if (added) {
      const unsigned char* data = font_data(shaper_.face_file(number));
      const int offset = stbtt_GetFontOffsetForIndex(data, shaper_.face_index(number));
      stbtt_fontinfo info{};
      if (offset >= 0 && stbtt_InitFont(&info, data, offset)) found->second = info;
    }
    return found->second ? &*found->second : nullptr;
  }

  const TextShaper& shaper_;
  float pixels_per_em_;
  std::vector<GlyphSlot> slots_;
  std::map<std::uint32_t, std::optional<stbtt_fontinfo>> faces_;
  std::vector<Pending> pending_;
};

std::optional<CjkFace> open_cjk_face(FontFiles& files) {
  auto face = platform::find_font("Noto Sans CJK SC");
  if (!face) return std::nullopt;
  const std::string* bytes = files.bytes(face->file);
  if (bytes == nullptr) return std::nullopt;
  return CjkFace{bytes, face->index};
}

}  // namespace

void build_fonts(float ui_scale, const CodePointSet& text_characters, TextShaper* shaper) {
  build_fonts(*ImGui::GetIO().Fonts, ui_scale, text_characters, shaper);
}

void build_fonts(ImFontAtlas& atlas, float ui_scale, const CodePointSet& text_characters, TextShaper* shaper) {
  atlas.Clear();
  const float size = font_pixel_size(ui_scale);
  FontFiles files;
  auto file_of = [&files](const std::optional<std::filesystem::path>& path) {
    return path ? files.bytes(*path) : nullptr;
  };
  const std::string* symbol_file = file_of(platform::find_font_file("Symbola"));
  const std::string* text_file = file_of(platform::find_font_file("DejaVu Sans"));
  const std::string* mono_file = file_of(platform::find_font_file("DejaVu Sans Mono"));
  if (mono_file == nullptr) mono_file = text_file;
  const ImVector<ImWchar> ranges = glyph_ranges(text_characters);
  const ImVector<ImWchar> interface_ranges = glyph_ranges({});
  std::optional<CjkFace> cjk = uses_cjk(text_characters) ? open_cjk_face(files) : std::nullopt;
  const CjkFace* cjk_face = cjk ? &*cjk : nullptr;

  // In this order: text, heading, monospace (heading_font() and mono_font()
  // find them by position). Article text is drawn in the first two.
  std::vector<PendingGlyph> pending;
  add_font(atlas, text_file, symbol_file, cjk_face, size, ranges, pending);
  add_font(atlas, text_file, symbol_file, cjk_face, std::round(size * kHeadingScale), ranges, pending);
  add_font(atlas, mono_file, symbol_file, nullptr, size, interface_ranges, pending);
  // Shaped text is drawn at the text font's em.
  std::optional<ShapedGlyphs> shaped;
  if (shaper != nullptr) {
    shaped.emplace(*shaper, size * shaper->em_per_font_size());
    shaped->reserve(atlas);
  }

  atlas.Build();
  give_back_font_files(atlas, files);
  if (auto symbols = TrueTypeFont::open(symbol_file, size)) write_emoji(atlas, *symbols, pending);
  if (shaped) shaped->write(atlas, *shaper);
  // The font files are not needed once their glyphs are in the atlas, whose
  // pixels still match its fonts.
  atlas.ClearInputData();
  atlas.TexReady = true;
}

ImFont* heading_font() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  return atlas.Fonts.Size > 1 ? atlas.Fonts[1] : ImGui::GetFont();
}

ImFont* mono_font() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  return atlas.Fonts.Size > 2 ? atlas.Fonts[2] : ImGui::GetFont();
}

std::string with_emoji_glyphs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB8 &&
        (static_cast<unsigned char>(text[i + 2]) == 0x8E || static_cast<unsigned char>(text[i + 2]) == 0x8F)) {
      i += 3;
      continue;
    }
    if (byte >= 0xF0 && byte <= 0xF4 && i + 3 < text.size() && is_utf8_continuation(text[i + 1]) &&
        is_utf8_continuation(text[i + 2]) && is_utf8_continuation(text[i + 3])) {
      char32_t c = (static_cast<char32_t>(byte & 0x07) << 18) |
                   (static_cast<char32_t>(text[i + 1] & 0x3F) << 12) |
                   (static_cast<char32_t>(text[i + 2] & 0x3F) << 6) | static_cast<char32_t>(text[i + 3] & 0x3F);
      if (auto glyph = private_use_for(c)) {
        append_utf8(out, *glyph);
        i += 4;
        continue;
      }
      // The toolkit would draw each character of it as a replacement glyph.
      append_utf8(out, kReplacementCharacter);
      i = emoji_end(text, i + 4, c);
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace lumenor::ui
