#pragma once

// Feed text drawn as a label. Text in scripts the toolkit cannot draw by
// character (right-to-left, joining or clustering scripts, characters above
// U+FFFF) is shaped once by the application's TextShaper and drawn from the
// glyphs the font atlas holds for it; every other text is drawn by the
// toolkit as before.

#include <span>
#include <string_view>

#include "text/shaping.h"

namespace lumenor::ui {

// The characters above U+FFFF that the interface's fonts draw by themselves.
std::span<const char32_t> drawable_emoji();

// Draws the text at the cursor as one label, wrapping at the current text
// wrap position as TextUnformatted does; right-to-left paragraphs sit at the
// right of the wrap width. A glyph not yet in the atlas leaves its space
// empty until the fonts are rebuilt for the shaper's glyphs.
void feed_text(TextShaper& shaper, std::string_view text);

}  // namespace lumenor::ui
