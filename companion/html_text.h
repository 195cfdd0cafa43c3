#pragma once

// Titles and abstracts as the sources send them (HTML, JATS, or plain text
// with a stray '<' or '&') to the plain text the feeds carry.

#include <string>
#include <string_view>

namespace lumenor::companion {

// Read as HTML with libxml2's parser: tags dropped, a block's edge (a
// paragraph, a title, a line break) kept as a blank, scripts and styles
// dropped, entities decoded with the parser's table; a '<' that opens no
// tag ("n < 2", "p<0.05") stays as text. Runs of white space become one
// blank, and the ends are trimmed.
std::string html_to_text(std::string_view marked_up);

}  // namespace lumenor::companion
