#pragma once

// Feed text drawn as a label. Text in scripts the toolkit cannot draw by
// character (right-to-left, joining or clustering scripts, characters above
// U+FFFF) is shaped once by the application's TextShaper and drawn from the
// glyphs the font atlas holds for it; every other text is drawn by the
// toolkit as before.

#include <imgui.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/shaping.h"

namespace lumenor::ui {

// The characters above U+FFFF that the interface's fonts draw by themselves.
std::span<const char32_t> drawable_emoji();

// Draws the text at the cursor as one label, wrapping at the current text
// wrap position as TextUnformatted does; right-to-left paragraphs sit at the
// right of the wrap width. A glyph not yet in the atlas leaves its space
// empty until the fonts are rebuilt for the shaper's glyphs.
void feed_text(TextShaper& shaper, std::string_view text);
// The same, with the glyphs of the shaped text set in `marked` (by
// PlacedGlyph::index, as glyphs_in_spans gives them) drawn in `highlight`.
// Text the toolkit draws is drawn without them.
void feed_text(TextShaper& shaper, std::string_view text, const std::vector<bool>& marked, ImU32 highlight);

// Labels: feed text (feed, topic and journal names and what holds them) on
// one line. Emoji become the interface's glyphs and the interface's icons
// (private-use characters) are drawn by the toolkit between the shaped
// pieces, so a name that needs shaping keeps its icons.

// The label's width in pixels at the current font.
float feed_label_width(TextShaper& shaper, std::string_view text);

// The label as it fits in `width` pixels: whole, or its longest beginning in
// logical order that fits with "…" after it.
std::string fit_feed_label(TextShaper& shaper, std::string_view text, float width);

// Draws the label at the cursor as one item, as TextUnformatted does.
void feed_label_text(TextShaper& shaper, std::string_view text);

// A tooltip holding the feed text whole, wrapped at the window's width.
void feed_tooltip(TextShaper& shaper, std::string_view text);

// A Selectable showing the label; `id` ("###name") identifies it. A zero
// width in `size` takes the label's, not the row's.
bool feed_selectable(TextShaper& shaper, std::string_view text, const char* id, bool selected,
                     ImVec2 size = ImVec2(0.0f, 0.0f));

}  // namespace lumenor::ui
