#include "text/shaping.h"

#include <fribidi.h>
#include <hb-ot.h>
#include <hb.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/files.h"
#include "platform/fonts.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// Texts are kept per article; past this many distinct texts, or this much
// text, what is kept starts over (a shaped character takes some 50 bytes).
constexpr std::size_t kMaxKeptTexts = 4096;
constexpr std::size_t kMaxKeptBytes = std::size_t{4} << 20;
// Asking fontconfig takes about a millisecond: a text full of characters no
// font has may ask this many times, and draws the rest as replacements.
constexpr int kFontLookupsPerText = 32;
constexpr int kMissesPerScript = 4;
// DejaVu Sans's ascent minus descent is 1.164 ems; used when its metrics are missing.
constexpr float kDefaultEmPerFontSize = 1.0f / 1.164f;

// Scripts the toolkit draws from its own fonts, character by character.
bool drawn_by_character(UScriptCode script) {
  switch (script) {
    case USCRIPT_COMMON:
    case USCRIPT_INHERITED:
    case USCRIPT_UNKNOWN:
    case USCRIPT_LATIN:
    case USCRIPT_GREEK:
    case USCRIPT_CYRILLIC:
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
      return true;
    default:
      return false;
  }
}

// Characters that take the script of their neighbours.
bool shared_script(UScriptCode script) {
  return script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN;
}

UScriptCode script_of(char32_t c) {
  UErrorCode error = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &error);
  return U_FAILURE(error) ? USCRIPT_UNKNOWN : script;
}

bool character_needs_shaping(char32_t c, std::span<const char32_t> drawable) {
  if (c < 0x0530) return false;  // Latin, Greek, Cyrillic and the combining marks
  if (c > 0xFFFF) return std::find(drawable.begin(), drawable.end(), c) == drawable.end();
  // Punctuation, symbols and the CJK blocks, quickly.
  if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7FF)) return false;
  return !drawn_by_character(script_of(c));
}

bool is_mark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// What extends the character before it into one visible symbol: marks,
// variation selectors, emoji skin tones, tag characters and the keycap.
bool extends_symbol(char32_t c) {
  return is_mark(c) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// The end of the symbol starting at `first`: a regional-indicator pair, or a
// character with what extends it and whatever a zero-width joiner joins on.
std::size_t symbol_end(const std::vector<std::uint32_t>& chars, std::size_t first) {
  std::size_t end = first + 1;
  if (is_regional_indicator(chars[first]) && end < chars.size() && is_regional_indicator(chars[end])) ++end;
  while (end < chars.size()) {
    if (chars[end] == 0x200D) {
      end = std::min(chars.size(), end + 2);
    } else if (extends_symbol(chars[end])) {
      ++end;
    } else {
      break;
    }
  }
  return end;
}

bool is_default_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

template <class T, void (*Destroy)(T*)>
struct Destroyer {
  void operator()(T* handle) const { Destroy(handle); }
};
using Blob = std::unique_ptr<hb_blob_t, Destroyer<hb_blob_t, hb_blob_destroy>>;
using HbFace = std::unique_ptr<hb_face_t, Destroyer<hb_face_t, hb_face_destroy>>;
using HbFont = std::unique_ptr<hb_font_t, Destroyer<hb_font_t, hb_font_destroy>>;
using Buffer = std::unique_ptr<hb_buffer_t, Destroyer<hb_buffer_t, hb_buffer_destroy>>;
using BreakIterator = std::unique_ptr<UBreakIterator, Destroyer<UBreakIterator, ubrk_close>>;

// One opened font face: its file's bytes, which HarfBuzz reads in place.
struct Face {
  std::string file;
  int index = 0;
  Blob blob;
  HbFace face;
  HbFont font;
  float units_per_em = 1.0f;

  bool covers(char32_t c) const {
    hb_codepoint_t glyph = 0;
    return hb_font_get_nominal_glyph(font.get(), c, &glyph) && glyph != 0;
  }
};

std::unique_ptr<Face> open_face(const platform::FontFace& where) {
  auto bytes = platform::read_file(where.file);
  if (!bytes) return nullptr;
  auto face = std::make_unique<Face>();
  face->file = std::move(bytes).value();
  face->index = where.index;
  face->blob.reset(hb_blob_create(face->file.data(), static_cast<unsigned>(face->file.size()),
                                  HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  face->face.reset(hb_face_create(face->blob.get(), static_cast<unsigned>(where.index)));
  if (hb_face_get_glyph_count(face->face.get()) == 0) return nullptr;
  face->font.reset(hb_font_create(face->face.get()));
  face->units_per_em = static_cast<float>(hb_face_get_upem(face->face.get()));
  return face;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// UTF-8 text as code points, control characters as spaces; `offsets` gets
// each one's byte offset from `base`, and one more for the text's end.
std::vector<std::uint32_t> code_points(std::string_view text, std::size_t base, std::vector<std::size_t>& offsets) {
  std::vector<std::uint32_t> chars;
  chars.reserve(text.size());
  offsets.clear();
  for (std::size_t pos = 0; pos < text.size();) {
    offsets.push_back(base + pos);
    char32_t c = decode_utf8(text, pos);
    chars.push_back(c < 0x20 || c == 0x7F ? U' ' : c);
  }
  offsets.push_back(base + text.size());
  return chars;
}

}  // namespace

bool needs_shaping(std::string_view text, std::span<const char32_t> drawable) {
  for (std::size_t i = 0; i < text.size();) {
    // Lead bytes below 0xD4 start characters below U+0500.
    if (static_cast<unsigned char>(text[i]) < 0xD4) {
      ++i;
      continue;
    }
    if (character_needs_shaping(decode_utf8(text, i), drawable)) return true;
  }
  return false;
}

std::vector<std::size_t> character_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  if (text.empty()) return ends;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  BreakIterator characters(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_SUCCESS(status)) ubrk_setUText(characters.get(), utext, &status);
  if (U_SUCCESS(status)) {
    // Over UTF-8 the iterator's positions are byte offsets.
    for (int32_t at = ubrk_next(characters.get()); at != UBRK_DONE; at = ubrk_next(characters.get())) {
      ends.push_back(static_cast<std::size_t>(at));
    }
  }
  utext_close(utext);
  if (ends.empty() || ends.back() != text.size()) {
    // Without the iterator, every code point ends a character.
    ends.clear();
    for (std::size_t next = 0; next < text.size();) {
      decode_utf8(text, next);
      ends.push_back(next);
    }
  }
  return ends;
}

// ---- Lines

const std::vector<ShapedLine>& ShapedText::lines(float width) const {
  if (width == lines_width_) return lines_;
  lines_.clear();
  for (const Paragraph& paragraph : paragraphs_) break_paragraph(paragraph, width, lines_);
  lines_width_ = width;
  return lines_;
}

void ShapedText::break_paragraph(const Paragraph& paragraph, float width, std::vector<ShapedLine>& out) const {
  const std::vector<Cluster>& clusters = paragraph.clusters;
  if (clusters.empty()) {
    out.push_back(ShapedLine{{}, 0.0f, paragraph.right_to_left});
    return;
  }
  std::size_t first = 0;
  while (first < clusters.size()) {
    float x = 0.0f;
    std::optional<std::size_t> last_break;
    std::size_t i = first;
    for (; i < clusters.size(); ++i) {
      if (i > first && clusters[i].break_before) last_break = i;
      // Spaces may hang past the end; a line holds at least one cluster.
      if (!clusters[i].space && i > first && x + clusters[i].width > width) break;
      x += clusters[i].width;
    }
    const std::size_t end = i == clusters.size() ? i : last_break.value_or(i);
    out.push_back(make_line(paragraph, first, end));
    first = end;
  }
}

ShapedLine ShapedText::make_line(const Paragraph& paragraph, std::size_t first, std::size_t end) const {
  while (end > first && paragraph.clusters[end - 1].space) --end;
  // Pieces of runs in logical order; a run's clusters are consecutive.
  struct Piece {
    std::uint32_t run, first_glyph, glyph_end;
    std::uint8_t level;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = first; i < end; ++i) {
    const Cluster& cluster = paragraph.clusters[i];
    if (pieces.empty() || pieces.back().run != cluster.run) {
      pieces.push_back({cluster.run, cluster.first_glyph, cluster.glyph_end, paragraph.runs[cluster.run].level});
    } else {
      pieces.back().first_glyph = std::min(pieces.back().first_glyph, cluster.first_glyph);
      pieces.back().glyph_end = std::max(pieces.back().glyph_end, cluster.glyph_end);
    }
  }
  // Visual order: from the highest level down to the lowest odd one, every
  // stretch of pieces at that level or above is reversed.
  std::uint8_t highest = 0, lowest_odd = 255;
  for (const Piece& piece : pieces) {
    highest = std::max(highest, piece.level);
    if (piece.level % 2 == 1) lowest_odd = std::min(lowest_odd, piece.level);
  }
  for (int level = highest; level >= lowest_odd && level > 0; --level) {
    for (auto it = pieces.begin(); it != pieces.end();) {
      if (it->level < level) {
        ++it;
        continue;
      }
      auto stretch_end = std::find_if(it, pieces.end(), [level](const Piece& p) { return p.level < level; });
      std::reverse(it, stretch_end);
      it = stretch_end;
    }
  }
  ShapedLine line;
  line.right_to_left = paragraph.right_to_left;
  float x = 0.0f;
  for (const Piece& piece : pieces) {
    const std::vector<Glyph>& glyphs = paragraph.runs[piece.run].glyphs;
    for (std::uint32_t g = piece.first_glyph; g < piece.glyph_end; ++g) {
      line.glyphs.push_back({glyphs[g].glyph, glyphs[g].index, x + glyphs[g].x_offset, glyphs[g].y_offset});
      x += glyphs[g].advance;
    }
  }
  line.width = x;
  return line;
}

// ---- The shaper

struct TextShaper::Impl {
  std::vector<std::unique_ptr<Face>> faces;
  std::map<std::pair<std::string, int>, std::optional<std::uint32_t>> face_by_file;
  bool defaults_opened = false;
  std::optional<std::uint32_t> text_face;
  std::optional<std::uint32_t> symbol_face;
  float em_per_font_size = kDefaultEmPerFontSize;
  std::map<int, std::uint32_t> script_faces;
  std::unordered_map<char32_t, std::optional<std::uint32_t>> looked_up;
  // Lookups that found nothing, per script, and per block of 256 characters
  // for characters of no script (unassigned, private use): after a few misses
  // a script, and after one a block, is taken to have no font.
  std::map<int, int> script_misses;
  std::map<char32_t, int> block_misses;
  int lookups_left = kFontLookupsPerText;

  std::vector<FaceGlyph> glyphs;
  std::map<FaceGlyph, std::uint32_t> glyph_index;
  std::uint64_t glyph_generation = 0;
  std::vector<GlyphSlot> slots;
  float slot_pixels_per_em = 0.0f;

  std::unordered_map<std::string, ShapedText, TextHash, std::equal_to<>> texts;
  std::size_t kept_bytes = 0;
  std::uint64_t kept_generation = 0;
  Buffer buffer{hb_buffer_create()};
  BreakIterator line_breaks;

  std::optional<std::uint32_t> face_at(const platform::FontFace& where);
  void open_defaults();
  std::optional<std::uint32_t> face_for(char32_t c, std::optional<std::uint32_t> previous);
  std::uint32_t glyph_id(FaceGlyph glyph);
  ShapedText shape_text(std::string_view text);
  ShapedText::Paragraph shape_paragraph(std::vector<std::uint32_t> chars, const std::vector<std::size_t>& offsets,
                                        ShapedText& shaped);
  std::vector<bool> break_opportunities(const std::vector<std::uint32_t>& chars);
};

std::optional<std::uint32_t> TextShaper::Impl::face_at(const platform::FontFace& where) {
  auto [found, added] = face_by_file.try_emplace({where.file.string(), where.index});
  if (added) {
    if (auto face = open_face(where)) {
      faces.push_back(std::move(face));
      found->second = static_cast<std::uint32_t>(faces.size() - 1);
    }
  }
  return found->second;
}

void TextShaper::Impl::open_defaults() {
  if (defaults_opened) return;
  defaults_opened = true;
  if (auto where = platform::find_font("DejaVu Sans")) text_face = face_at(*where);
  if (auto where = platform::find_font("Symbola")) symbol_face = face_at(*where);
  if (!text_face) return;
  hb_position_t ascent = 0, descent = 0;
  hb_font_t* font = faces[*text_face]->font.get();
  if (hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascent) &&
      hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descent) && ascent > descent) {
    em_per_font_size = faces[*text_face]->units_per_em / static_cast<float>(ascent - descent);
  }
}

// The face to draw `c` with: the previous character's when `c` belongs to no
// script of its own (spaces, punctuation, marks) and it has the glyph; the
// text or symbol font for Latin, Greek, Cyrillic and symbols; otherwise the
// face found for the character's script, looked up through fontconfig once
// per script (and once per character it lacks).
std::optional<std::uint32_t> TextShaper::Impl::face_for(char32_t c, std::optional<std::uint32_t> previous) {
  const UScriptCode script = script_of(c);
  if (previous && is_default_ignorable(c)) return previous;
  if (previous && faces[*previous]->covers(c)) {
    auto chosen = script_faces.find(script);
    if (shared_script(script) || (chosen != script_faces.end() && chosen->second == *previous)) return previous;
  }
  if (drawn_by_character(script)) {
    if (text_face && faces[*text_face]->covers(c)) return text_face;
    if (symbol_face && faces[*symbol_face]->covers(c)) return symbol_face;
  }
  if (auto chosen = script_faces.find(script); chosen != script_faces.end() && faces[chosen->second]->covers(c)) {
    return chosen->second;
  }
  auto found = looked_up.find(c);
  if (found == looked_up.end()) {
    const bool no_script = shared_script(script);
    int& misses = no_script ? block_misses[c >> 8] : script_misses[script];
    if (misses >= (no_script ? 1 : kMissesPerScript) || lookups_left <= 0) return is_default_ignorable(c) ? text_face : std::nullopt;
    --lookups_left;
    std::optional<std::uint32_t> face;
    if (auto where = platform::find_font_for(c)) face = face_at(*where);
    if (face && !shared_script(script)) script_faces.try_emplace(script, *face);
    if (!face) ++misses;
    found = looked_up.emplace(c, face).first;
  }
  if (!found->second && is_default_ignorable(c)) return text_face;
  return found->second;
}

std::uint32_t TextShaper::Impl::glyph_id(FaceGlyph glyph) {
  auto [found, added] = glyph_index.try_emplace(glyph, static_cast<std::uint32_t>(glyphs.size()));
  if (added) {
    glyphs.push_back(glyph);
    ++glyph_generation;
  }
  return found->second;
}

// Where a line may break: before each character marked true (the Unicode
// line-breaking rules, with ICU's dictionaries for Thai, Lao and Khmer).
std::vector<bool> TextShaper::Impl::break_opportunities(const std::vector<std::uint32_t>& chars) {
  std::vector<bool> breaks(chars.size(), false);
  std::vector<UChar> utf16;
  std::vector<std::size_t> char_at;  // per UTF-16 unit
  utf16.reserve(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    UChar units[2];
    int32_t length = 0;
    UBool error = false;
    U16_APPEND(units, length, 2, static_cast<UChar32>(chars[i]), error);
    if (error) {
      units[0] = 0xFFFD;
      length = 1;
    }
    for (int32_t u = 0; u < length; ++u) {
      utf16.push_back(units[u]);
      char_at.push_back(i);
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  if (!line_breaks) {
    line_breaks.reset(ubrk_open(UBRK_LINE, "", nullptr, 0, &status));
    if (U_FAILURE(status)) line_breaks.reset();
  }
  if (!line_breaks) return breaks;
  status = U_ZERO_ERROR;
  ubrk_setText(line_breaks.get(), utf16.data(), static_cast<int32_t>(utf16.size()), &status);
  if (U_FAILURE(status)) return breaks;
  for (int32_t at = ubrk_first(line_breaks.get()); at != UBRK_DONE; at = ubrk_next(line_breaks.get())) {
    if (at > 0 && static_cast<std::size_t>(at) < utf16.size()) breaks[char_at[static_cast<std::size_t>(at)]] = true;
  }
  return breaks;
}

ShapedText TextShaper::Impl::shape_text(std::string_view text) {
  open_defaults();
  lookups_left = kFontLookupsPerText;
  ShapedText shaped;
  std::vector<std::size_t> offsets;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::uint32_t> chars = code_points(line, start, offsets);
    shaped.paragraphs_.push_back(shape_paragraph(std::move(chars), offsets, shaped));
    start = end + 1;
  }
  return shaped;
}

ShapedText::Paragraph TextShaper::Impl::shape_paragraph(std::vector<std::uint32_t> source,
                                                        const std::vector<std::size_t>& offsets, ShapedText& shaped) {
  std::size_t& replacements = shaped.replacements_;
  ShapedText::Paragraph paragraph;
  // Each character with its face; a symbol no face has becomes one
  // replacement character, however many characters spell it.
  std::vector<std::uint32_t> chars;
  std::vector<std::optional<std::uint32_t>> char_faces;
  // Each character's first byte in the text, and the paragraph's end.
  std::vector<std::size_t> char_bytes;
  chars.reserve(source.size());
  for (std::size_t i = 0; i < source.size();) {
    const std::optional<std::uint32_t> previous = char_faces.empty() ? std::nullopt : char_faces.back();
    char_bytes.push_back(offsets[i]);
    if (auto face = face_for(source[i], previous)) {
      chars.push_back(source[i]);
      char_faces.push_back(face);
      ++i;
      continue;
    }
    chars.push_back(kReplacementCharacter);
    char_faces.push_back(text_face);
    ++replacements;
    i = symbol_end(source, i);
  }
  char_bytes.push_back(offsets[source.size()]);
  const std::size_t n = chars.size();
  if (n == 0 || faces.empty()) return paragraph;

  std::vector<FriBidiCharType> types(n);
  std::vector<FriBidiBracketType> brackets(n);
  std::vector<FriBidiLevel> levels(n, 0);
  const auto length = static_cast<FriBidiStrIndex>(n);
  fribidi_get_bidi_types(chars.data(), length, types.data());
  fribidi_get_bracket_types(chars.data(), length, types.data(), brackets.data());
  FriBidiParType direction = FRIBIDI_PAR_ON;
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length, &direction, levels.data()) == 0) {
    std::fill(levels.begin(), levels.end(), 0);
    direction = FRIBIDI_PAR_LTR;
  }
  paragraph.right_to_left = FRIBIDI_IS_RTL(direction);

  // Characters of no script take the one before them (or, at the start, after them).
  std::vector<UScriptCode> scripts(n);
  UScriptCode current = USCRIPT_COMMON;
  for (std::size_t i = 0; i < n; ++i) {
    if (UScriptCode own = script_of(chars[i]); !shared_script(own)) {
      current = own;
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (UScriptCode own = script_of(chars[i]); !shared_script(own)) current = own;
    scripts[i] = current;
  }

  const std::vector<bool> breaks = break_opportunities(chars);
  hb_buffer_t* buffer_handle = buffer.get();
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start + 1;
    while (end < n && levels[end] == levels[start] && char_faces[end] == char_faces[start] &&
           scripts[end] == scripts[start]) {
      ++end;
    }
    const std::uint32_t face_number = char_faces[start].value_or(0);
    const Face& face = *faces[face_number];
    const bool right_to_left = levels[start] % 2 == 1;
    hb_buffer_clear_contents(buffer_handle);
    // The whole paragraph is context, so letters join across runs.
    hb_buffer_add_codepoints(buffer_handle, chars.data(), static_cast<int>(n), static_cast<unsigned>(start),
                             static_cast<int>(end - start));
    hb_buffer_set_direction(buffer_handle, right_to_left ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer_handle, hb_script_from_string(uscript_getShortName(scripts[start]), -1));
    hb_buffer_set_language(buffer_handle, hb_language_get_default());
    hb_buffer_set_flags(buffer_handle, HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES);
    hb_shape(face.font.get(), buffer_handle, nullptr, 0);

    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer_handle, &count);
    const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer_handle, &count);
    ShapedText::Run run;
    run.level = static_cast<std::uint8_t>(levels[start]);
    const auto run_number = static_cast<std::uint32_t>(paragraph.runs.size());
    std::vector<ShapedText::Cluster> clusters;
    // A cluster runs from its first character to the next cluster's (in
    // logical order, whichever way the run reads) or to the run's end.
    std::vector<std::size_t> cluster_starts;
    for (unsigned g = 0; g < count; ++g) cluster_starts.push_back(info[g].cluster);
    std::sort(cluster_starts.begin(), cluster_starts.end());
    cluster_starts.erase(std::unique(cluster_starts.begin(), cluster_starts.end()), cluster_starts.end());
    const float em = face.units_per_em;
    for (unsigned g = 0; g < count; ++g) {
      if (info[g].codepoint == 0) ++replacements;
      const std::size_t cluster = std::min<std::size_t>(info[g].cluster, n);
      const auto next = std::upper_bound(cluster_starts.begin(), cluster_starts.end(), cluster);
      const std::size_t cluster_end = next == cluster_starts.end() ? end : std::min(*next, n);
      const auto index = static_cast<std::uint32_t>(shaped.glyph_bytes_.size());
      shaped.glyph_bytes_.push_back({char_bytes[cluster], char_bytes[std::max(cluster_end, cluster)]});
      const ShapedText::Glyph glyph{glyph_id({face_number, info[g].codepoint}), index,
                                    static_cast<float>(position[g].x_advance) / em,
                                    static_cast<float>(position[g].x_offset) / em,
                                    static_cast<float>(position[g].y_offset) / em};
      run.glyphs.push_back(glyph);
      if (g == 0 || info[g].cluster != info[g - 1].cluster) {
        const std::size_t at = info[g].cluster;
        clusters.push_back({run_number, g, g + 1, glyph.advance, u_isUWhiteSpace(static_cast<UChar32>(chars[at])) != 0,
                            breaks[at]});
      } else {
        clusters.back().glyph_end = g + 1;
        clusters.back().width += glyph.advance;
      }
    }
    if (right_to_left) std::reverse(clusters.begin(), clusters.end());
    paragraph.clusters.insert(paragraph.clusters.end(), clusters.begin(), clusters.end());
    paragraph.runs.push_back(std::move(run));
    start = end;
  }
  return paragraph;
}

TextShaper::TextShaper() : impl_(std::make_unique<Impl>()) {}
TextShaper::~TextShaper() = default;
TextShaper::TextShaper(TextShaper&&) noexcept = default;
TextShaper& TextShaper::operator=(TextShaper&&) noexcept = default;

const ShapedText& TextShaper::shape(std::string_view text) {
  if (auto found = impl_->texts.find(text); found != impl_->texts.end()) return found->second;
  if (impl_->texts.size() >= kMaxKeptTexts || impl_->kept_bytes + text.size() > kMaxKeptBytes) {
    impl_->texts.clear();
    impl_->kept_bytes = 0;
    ++impl_->kept_generation;
  }
  impl_->kept_bytes += text.size();
  ShapedText shaped = impl_->shape_text(text);
  return impl_->texts.emplace(std::string(text), std::move(shaped)).first->second;
}

const std::vector<FaceGlyph>& TextShaper::glyphs() const { return impl_->glyphs; }
std::uint64_t TextShaper::glyph_generation() const { return impl_->glyph_generation; }
std::uint64_t TextShaper::kept_generation() const { return impl_->kept_generation; }
const std::string& TextShaper::face_file(std::uint32_t face) const { return impl_->faces.at(face)->file; }
int TextShaper::face_index(std::uint32_t face) const { return impl_->faces.at(face)->index; }

float TextShaper::em_per_font_size() const {
  impl_->open_defaults();
  return impl_->em_per_font_size;
}

const std::vector<GlyphSlot>& TextShaper::slots() const { return impl_->slots; }
float TextShaper::slot_pixels_per_em() const { return impl_->slot_pixels_per_em; }

void TextShaper::set_slots(std::vector<GlyphSlot> slots, float pixels_per_em) {
  impl_->slots = std::move(slots);
  impl_->slot_pixels_per_em = pixels_per_em;
}

}  // namespace lumenor
