#include "ui/shaped_text.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ui/fonts.h"
#include "ui/icons.h"

namespace lumenor::ui {
namespace {

constexpr auto kDrawableEmoji = [] {
  std::array<char32_t, std::size(kEmojiGlyphs)> emoji{};
  for (std::size_t i = 0; i < emoji.size(); ++i) emoji[i] = kEmojiGlyphs[i].emoji;
  return emoji;
}();

void draw_line(ImDrawList& draw, const ShapedLine& line, const TextShaper& shaper, ImVec2 origin, float em,
               ImU32 colour, const ImRect& clip) {
  const std::vector<GlyphSlot>& slots = shaper.slots();
  const float scale = shaper.slot_pixels_per_em() > 0.0f ? em / shaper.slot_pixels_per_em() : 1.0f;
  const ImTextureID texture = ImGui::GetIO().Fonts->TexID;
  for (const PlacedGlyph& glyph : line.glyphs) {
    if (glyph.glyph >= slots.size()) continue;
    const GlyphSlot& slot = slots[glyph.glyph];
    if (!slot.ready || slot.x1 <= slot.x0) continue;
    const float x = std::round(origin.x + glyph.x * em);
    // A glyph reaches at most a few ems from its pen position.
    if (x < clip.Min.x - 4.0f * em || x > clip.Max.x + em) continue;
    const float y = std::round(origin.y - glyph.y * em);
    draw.AddImage(texture, ImVec2(x + slot.x0 * scale, y + slot.y0 * scale),
                  ImVec2(x + slot.x1 * scale, y + slot.y1 * scale), ImVec2(slot.u0, slot.v0),
                  ImVec2(slot.u1, slot.v1), colour);
  }
}

void shaped_label(TextShaper& shaper, const ShapedText& shaped) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 position(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  const float wrap_x = window->DC.TextWrapPos;
  const bool wrapping = wrap_x >= 0.0f;
  const float wrap_width = wrapping ? std::max(1.0f, ImGui::CalcWrapWidthForPos(position, wrap_x)) : 0.0f;
  const float em = ImGui::GetFontSize() * shaper.em_per_font_size();
  if (!(em > 0.0f)) return;
  const std::vector<ShapedLine>& lines = shaped.lines(wrapping ? wrap_width / em : kUnboundedWidth);

  float width = 0.0f;
  bool right_to_left = false;
  for (const ShapedLine& line : lines) {
    width = std::max(width, line.width * em);
    right_to_left = right_to_left || line.right_to_left;
  }
  if (wrapping && right_to_left) width = std::max(width, wrap_width);
  const float line_height = ImGui::GetTextLineHeight();
  const ImVec2 size(width, line_height * static_cast<float>(lines.size()));
  ImGui::ItemSize(size, 0.0f);
  if (!ImGui::ItemAdd(ImRect(position, ImVec2(position.x + size.x, position.y + size.y)), 0)) return;

  const ImFont* font = ImGui::GetFont();
  const float ascent = font->Ascent * ImGui::GetFontSize() / font->FontSize;
  const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
  const ImRect& clip = window->ClipRect;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float top = position.y + line_height * static_cast<float>(i);
    if (top > clip.Max.y) break;
    if (top + line_height < clip.Min.y) continue;
    const ShapedLine& line = lines[i];
    const float left = line.right_to_left ? position.x + width - line.width * em : position.x;
    draw_line(*window->DrawList, line, shaper, ImVec2(left, std::round(top + ascent)), em, colour, clip);
  }
}

}  // namespace

std::span<const char32_t> drawable_emoji() { return kDrawableEmoji; }

void feed_text(TextShaper& shaper, std::string_view text) {
  if (needs_shaping(text, drawable_emoji())) {
    shaped_label(shaper, shaper.shape(text));
    return;
  }
  const std::string drawable = with_emoji_glyphs(text);
  ImGui::TextUnformatted(drawable.data(), drawable.data() + drawable.size());
}

}  // namespace lumenor::ui
