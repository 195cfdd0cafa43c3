#pragma once

// HTML fragments as feeds and sources send them (titles, abstracts, author
// names) turned into the text a person reads.

#include <optional>
#include <string>
#include <string_view>

namespace lumenor {

enum class TextLayout : unsigned char {
  kLines,    // a block's edge is a line break, list items start with "• "
  kOneLine,  // a block's edge is one blank
};

// One linear pass: tags dropped; script, style, comments and MathML
// annotations dropped with their content; every HTML5 named and numeric
// character reference decoded; digits and signs inside sub and sup written
// as Unicode subscripts and superscripts; a '<' that opens no tag ("p < 0.05",
// "a<b") kept as text; runs of white space made one blank, none at the ends.
std::string html_to_text(std::string_view html, TextLayout layout = TextLayout::kLines);

// The text on one line, as titles and names are shown.
inline std::string html_to_line(std::string_view html) { return html_to_text(html, TextLayout::kOneLine); }

// The text of a named character reference without its '&' ("amp;", "nbsp;",
// or one of the legacy names HTML also reads without the semicolon).
std::optional<std::string_view> named_character_reference(std::string_view name);

}  // namespace lumenor
