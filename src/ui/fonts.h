#pragma once

// The interface fonts: DejaVu Sans for text, Symbola merged in for symbols,
// and the emoji above U+FFFF rasterised into the atlas under the Private Use
// Area code points of ui/icons.h.

#include <string>
#include <string_view>

struct ImFont;

namespace lumenor::ui {

inline constexpr float kFontSize = 16.0f;

// The pixel size of the text font at an interface scale; whole pixels keep
// glyphs crisp.
float font_pixel_size(float ui_scale);

// True when the current atlas holds fonts built for `ui_scale`.
bool fonts_built_for(float ui_scale);

// Replaces the fonts of the current context's atlas with fonts for `ui_scale`
// and builds it. The atlas must not be in use by a frame; the renderer's font
// texture has to be recreated afterwards.
void build_fonts(float ui_scale);

// The larger text font for headings; the text font when it is missing.
ImFont* heading_font();
// The monospace font for keys and identifiers; the text font when it is missing.
ImFont* mono_font();

// Feed text made drawable: known emoji become their glyph code points and the
// variation selectors U+FE0E and U+FE0F are dropped.
std::string with_emoji_glyphs(std::string_view text);

}  // namespace lumenor::ui
