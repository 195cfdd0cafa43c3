/*
 * Measures and draws feed text in the current ImGui font, shaping it with the TextShaper where the
 * toolkit's own text drawing is not enough. Running text is shaped whole, wrapped into lines and
 * placed as one ImGui item. Labels stay on one row and are split into icon, plain and shaped
 * pieces, and the same split serves measuring, cutting and drawing, so a label's width agrees with
 * what is drawn. Shaped positions and widths are in ems and become pixels through the current font
 * size; the glyph images come from the font atlas by way of the shaper's slots.
 */
#include "ui/shaped_text.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "text/utf8.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/layout.h"

namespace lumenor::ui {
namespace {

// Glyphs whose entry in `marked` is set are drawn in `highlight`.
void draw_line(ImDrawList& draw, const ShapedLine& line, const TextShaper& shaper, ImVec2 origin, float em,
               ImU32 colour, const ImRect& clip, const std::vector<bool>* marked = nullptr, ImU32 highlight = 0) {
  const std::vector<GlyphSlot>& slots = shaper.slots();
  // Slots are rasterised at one size and stretched to the current one: with 36 pixels per em in
  // the slot and an em of 18, the scale is 0.5 and a slot edge at 20 lands 10 pixels from the pen.
  const float scale = shaper.slot_pixels_per_em() > 0.0f ? em / shaper.slot_pixels_per_em() : 1.0f;
  const ImTextureID texture = ImGui::GetIO().Fonts->TexID;
  for (const PlacedGlyph& glyph : line.glyphs) {
    if (glyph.glyph >= slots.size()) continue;
    const GlyphSlot& slot = slots[glyph.glyph];
    // A slot without width, as a blank has, leaves nothing to draw.
    if (!slot.ready || slot.x1 <= slot.x0) continue;
    const float x = std::round(origin.x + glyph.x * em);
    // A glyph reaches at most a few ems from its pen position.
    if (x < clip.Min.x - 4.0f * em || x > clip.Max.x + em) continue;
    // Glyph offsets grow upwards while screen coordinates grow downwards, hence the subtraction
    // from the baseline.
    const float y = std::round(origin.y - glyph.y * em);
    draw.AddImage(texture, ImVec2(x + slot.x0 * scale, y + slot.y0 * scale),
                  ImVec2(x + slot.x1 * scale, y + slot.y1 * scale), ImVec2(slot.u0, slot.v0),
                  ImVec2(slot.u1, slot.v1),
                  marked && glyph.index < marked->size() && (*marked)[glyph.index] ? highlight : colour);
  }
}

// Lays the shaped text out as a single ImGui item at the cursor, following the wrap position that
// is in force as the toolkit's own text does.
void shaped_label(TextShaper& shaper, const ShapedText& shaped, const std::vector<bool>* marked = nullptr,
                  ImU32 highlight = 0) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 position(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  const float wrap_x = window->DC.TextWrapPos;
  // In ImGui a negative wrap position means no wrapping, and zero wraps at the edge of the content
  // region.
  const bool wrapping = wrap_x >= 0.0f;
  const float wrap_width = wrapping ? std::max(1.0f, ImGui::CalcWrapWidthForPos(position, wrap_x)) : 0.0f;
  const float em = ImGui::GetFontSize() * shaper.em_per_font_size();
  // The wrap width is divided by the em below, so a zero or NaN em ends the call here. A wrap
  // width of 300 pixels at an em of 15 gives lines of up to 20 ems.
  if (!(em > 0.0f)) return;
  const std::vector<ShapedLine>& lines = shaped.lines(wrapping ? wrap_width / em : kUnboundedWidth);

  float width = 0.0f;
  bool right_to_left = false;
  for (const ShapedLine& line : lines) {
    width = std::max(width, line.width * em);
    right_to_left = right_to_left || line.right_to_left;
  }
  // Right-to-left lines are aligned to the item's right edge, so when wrapping the item takes the
  // whole wrap width. A 150 pixel line in a 200 pixel column then starts 50 pixels in.
  if (wrapping && right_to_left) width = std::max(width, wrap_width);
  const float line_height = ImGui::GetTextLineHeight();
  const ImVec2 size(width, line_height * static_cast<float>(lines.size()));
  // The size is submitted before the visibility test, so the cursor advances and the layout below
  // holds even when the item is clipped away.
  ImGui::ItemSize(size, 0.0f);
  if (!ImGui::ItemAdd(ImRect(position, ImVec2(position.x + size.x, position.y + size.y)), 0)) return;

  const ImFont* font = ImGui::GetFont();
  // The font stores its ascent for its own size; scaled to the current size it gives the baseline
  // below each line's top.
  const float ascent = font->Ascent * ImGui::GetFontSize() / font->FontSize;
  const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
  const ImRect& clip = window->ClipRect;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float top = position.y + line_height * static_cast<float>(i);
    // Tops only grow, so the first line below the clip ends the loop, while lines above it are
    // merely skipped.
    if (top > clip.Max.y) break;
    if (top + line_height < clip.Min.y) continue;
    const ShapedLine& line = lines[i];
    const float left = line.right_to_left ? position.x + width - line.width * em : position.x;
    draw_line(*window->DrawList, line, shaper, ImVec2(left, std::round(top + ascent)), em, colour, clip, marked,
              highlight);
  }
}

// The Unicode private use area from U+E000 to U+F8FF.
bool is_icon(char32_t c) { return c >= 0xE000 && c <= 0xF8FF; }

// Calls `piece(text, shaped)` for the label's pieces in order: runs of icons
// and runs of text, each drawn by the toolkit unless `shaped`.
template <class Piece>
void for_each_piece(std::string_view text, Piece&& piece) {
  std::size_t start = 0;
  bool icons = false;
  auto flush = [&](std::size_t end) {
    // A label that begins with an icon flushes at 0 before anything has been collected; no empty
    // piece is passed on.
    if (end == start) return;
    std::string_view part = text.substr(start, end - start);
    start = end;
    if (icons || !needs_shaping(part, drawable_emoji())) {
      piece(part, false);
      return;
    }
    // Spaces at its ends stay where the label puts them: a right-to-left
    // text would carry them to its other side, away from an icon.
    const std::size_t first = part.find_first_not_of(' ');
    // Relies on a part that needs shaping holding something besides spaces. Two spaces, three
    // bytes of text and one space give first 2 and last 5: a plain piece of 2 bytes, a shaped one
    // of 3 and a plain one of 1.
    const std::size_t last = part.find_last_not_of(' ') + 1;
    if (first > 0) piece(part.substr(0, first), false);
    piece(part.substr(first, last - first), true);
    if (last < part.size()) piece(part.substr(last), false);
  };
  for (std::size_t next = 0; next < text.size();) {
    const std::size_t at = next;
    // Decoding moves `next` past the character, so `at` keeps the character's start and a run is
    // cut there, never inside a UTF-8 sequence.
    const bool icon = is_icon(decode_utf8(text, next));
    if (icon != icons) {
      flush(at);
      icons = icon;
    }
  }
  flush(text.size());
}

bool label_needs_shaping(std::string_view drawable) {
  bool shaped = false;
  for_each_piece(drawable, [&](std::string_view, bool piece_shaped) { shaped = shaped || piece_shaped; });
  return shaped;
}

float em_of(const TextShaper& shaper) { return ImGui::GetFontSize() * shaper.em_per_font_size(); }

// The width of a shaped piece's lines set one after another, in ems.
float shaped_width(const ShapedText& shaped) {
  float width = 0.0f;
  for (const ShapedLine& line : shaped.lines(kUnboundedWidth)) width += line.width;
  return width;
}

// Adds up the pieces exactly as draw_label advances its x; a change to one needs the same change
// in the other.
float drawable_label_width(TextShaper& shaper, std::string_view drawable) {
  float width = 0.0f;
  const float em = em_of(shaper);
  for_each_piece(drawable, [&](std::string_view part, bool shaped) {
    width += shaped ? shaped_width(shaper.shape(part)) * em
                    : ImGui::CalcTextSize(part.data(), part.data() + part.size()).x;
  });
  return width;
}

// Draws the label with its top left at `position`, inside `clip`.
void draw_label(TextShaper& shaper, std::string_view drawable, ImVec2 position, const ImRect& clip) {
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  const ImFont* font = ImGui::GetFont();
  const float font_size = ImGui::GetFontSize();
  const float em = em_of(shaper);
  const float ascent = font->Ascent * font_size / font->FontSize;
  const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
  const ImVec4 fine_clip(clip.Min.x, clip.Min.y, clip.Max.x, clip.Max.y);
  float x = position.x;
  for_each_piece(drawable, [&](std::string_view part, bool shaped) {
    // Pieces are set from left to right, so once x has passed the clip's right edge the remaining
    // ones can't show either.
    if (x > clip.Max.x) return;
    if (!shaped) {
      draw.AddText(font, font_size, ImVec2(x, position.y), colour, part.data(), part.data() + part.size(), 0.0f,
                   &fine_clip);
      x += ImGui::CalcTextSize(part.data(), part.data() + part.size()).x;
      return;
    }
    for (const ShapedLine& line : shaper.shape(part).lines(kUnboundedWidth)) {
      draw_line(draw, line, shaper, ImVec2(x, std::round(position.y + ascent)), em, colour, clip);
      x += line.width * em;
    }
  });
}

}  // namespace

std::span<const char32_t> drawable_emoji() { return kDrawableEmoji; }

// The shaper gets the text as it came; only the toolkit's path replaces emoji with the atlas's
// glyphs first.
void feed_text(TextShaper& shaper, std::string_view text) {
  if (needs_shaping(text, drawable_emoji())) {
    shaped_label(shaper, shaper.shape(text));
    return;
  }
  const std::string drawable = with_emoji_glyphs(text);
  ImGui::TextUnformatted(drawable.data(), drawable.data() + drawable.size());
}

// Marks belong to shaped glyphs, so a text that needs no shaping is drawn without any highlight.
void feed_text(TextShaper& shaper, std::string_view text, const std::vector<bool>& marked, ImU32 highlight) {
  if (!needs_shaping(text, drawable_emoji())) {
    feed_text(shaper, text);
    return;
  }
  const ShapedText& shaped = shaper.shape(text);
  // Marks worked out for another shaping of the text (kept texts were
  // started over since) do not fit its glyphs.
  const bool fits = marked.size() == shaped.glyph_bytes().size();
  shaped_label(shaper, shaped, fits ? &marked : nullptr, highlight);
}

float feed_label_width(TextShaper& shaper, std::string_view text) {
  return drawable_label_width(shaper, with_emoji_glyphs(text));
}

// The choice is made for the whole label, but each beginning tried is split and measured anew,
// since a cut may leave only plain pieces. The result is already in its drawable form.
std::string fit_feed_label(TextShaper& shaper, std::string_view text, float width) {
  const std::string drawable = with_emoji_glyphs(text);
  if (!label_needs_shaping(drawable)) return layout::fit_with_ellipsis(drawable, width);
  return layout::fit_with_ellipsis(drawable, width,
                                   [&](std::string_view part) { return drawable_label_width(shaper, part); });
}

void feed_label_text(TextShaper& shaper, std::string_view text) {
  const std::string drawable = with_emoji_glyphs(text);
  if (!label_needs_shaping(drawable)) {
    ImGui::TextUnformatted(drawable.data(), drawable.data() + drawable.size());
    return;
  }
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 position(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  const ImVec2 size(drawable_label_width(shaper, drawable), ImGui::GetTextLineHeight());
  ImGui::ItemSize(size, 0.0f);
  if (!ImGui::ItemAdd(ImRect(position, ImVec2(position.x + size.x, position.y + size.y)), 0)) return;
  draw_label(shaper, drawable, position, window->ClipRect);
}

void feed_tooltip(TextShaper& shaper, std::string_view text) {
  layout::begin_wrapped_tooltip();
  // A line that fits is a label as wide as itself: wrapped, a right-to-left
  // line would sit at the right of the whole window's width.
  const float room = ImGui::CalcWrapWidthForPos(ImGui::GetCursorScreenPos(), ImGui::GetCurrentWindow()->DC.TextWrapPos);
  // The bound is inclusive so that an empty text or a trailing newline still gives an empty line.
  // For "ab\ncd" the lines are bytes 0 to 2 and 3 to 5, and start 6 ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (feed_label_width(shaper, line) <= room) {
      feed_label_text(shaper, line);
    } else {
      feed_text(shaper, line);
    }
    start = end + 1;
  }
  layout::end_wrapped_tooltip();
}

bool feed_selectable(TextShaper& shaper, std::string_view text, const char* id, bool selected, ImVec2 size) {
  const std::string drawable = with_emoji_glyphs(text);
  // A Selectable given no width would span the row.
  if (size.x == 0.0f) size.x = std::max(1.0f, drawable_label_width(shaper, drawable));
  // The label is drawn here, not by the Selectable, which would also end a
  // name at a "##" in it.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Where the Selectable puts its label.
  const ImVec2 position(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  // Submitting the Selectable moves the cursor, so the label's position has to be read before this
  // call.
  const bool pressed = ImGui::Selectable(id, selected, 0, size);
  if (ImGui::IsItemVisible()) {
    // The item's rectangle bounds the label too, so a name wider than the given size is cut at the
    // item's edge. Drawing after the Selectable puts the text over its background.
    ImRect clip(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    clip.ClipWith(window->ClipRect);
    draw_label(shaper, drawable, position, clip);
  }
  return pressed;
}

}  // namespace lumenor::ui
