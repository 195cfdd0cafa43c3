#pragma once

// The interface fonts: DejaVu Sans for text, Symbola merged in for symbols,
// Noto Sans CJK for the Chinese, Japanese and Korean characters of articles,
// and the emoji above U+FFFF rasterised into the atlas under the Private Use
// Area code points of ui/icons.h. The atlas holds the characters the
// interface uses and those of the loaded articles, nothing more.

#include <string>
#include <string_view>

#include "text/code_points.h"

struct ImFont;
struct ImFontAtlas;

namespace lumenor {
class TextShaper;
}

namespace lumenor::ui {

inline constexpr float kFontSize = 16.0f;

// Every character beyond Latin that the interface's own labels use; a label
// with a new symbol adds it here.
inline constexpr std::string_view kInterfaceCharacters =
    "\u00B7\u2013\u2014\u2022\u2026\u203A\u2192\u21BA\u229E\u229F\u25B6\u25C0\u25CB\u25CF\u2605\u2606"
    "\u2630\u2699\u26A0\u270F\u2713\u2716\u2795\u2B06\u2B07\u2B50\uFFFD";

// The pixel size of the text font at an interface scale; whole pixels keep
// glyphs crisp.
float font_pixel_size(float ui_scale);

// True when the current atlas holds fonts built for `ui_scale`.
bool fonts_built_for(float ui_scale);

// Replaces the fonts of the current context's atlas with fonts for `ui_scale`
// holding the interface's characters and `text_characters` (those of the
// loaded articles), and builds it. With a shaper, the glyphs of every text it
// shaped are rasterised into the atlas too, and the shaper learns where; once
// it has shaped texts, every build must be given it. The atlas must not be in
// use by a frame; the renderer's font texture has to be recreated afterwards.
void build_fonts(float ui_scale, const CodePointSet& text_characters = {}, TextShaper* shaper = nullptr);
// The same for an atlas of no context yet, which needs no ImGui context: the
// window builds its first fonts on another thread while it opens.
void build_fonts(ImFontAtlas& atlas, float ui_scale, const CodePointSet& text_characters = {},
                 TextShaper* shaper = nullptr);

// The larger text font for headings; the text font when it is missing.
ImFont* heading_font();
// The monospace font for keys and identifiers; the text font when it is missing.
ImFont* mono_font();

// Feed text made drawable: known emoji become their glyph code points, the
// variation selectors U+FE0E and U+FE0F are dropped, and any other emoji above
// U+FFFF, with its skin tone, joined emoji and tags (or a flag's pair of
// letters), becomes one replacement character.
std::string with_emoji_glyphs(std::string_view text);

}  // namespace lumenor::ui
