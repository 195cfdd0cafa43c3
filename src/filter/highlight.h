#pragma once

// Where the terms that matched stand in an article's title and summary, by
// the same rule as matching: a term is found in the lower-cased text as a
// plain substring.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/shaping.h"

namespace lumenor {

// Bytes [begin, end) of a text, on character boundaries.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TextSpan&) const = default;
};

// Every occurrence of every term (lower case, as expressions and the corpus
// are) in the text as the full Unicode lower-casing gives it, mapped back to
// the characters of `text` that produced it; overlapping and touching spans
// are merged, in text order. Empty terms are skipped.
std::vector<TextSpan> term_spans(std::string_view text, std::span<const std::string> terms);

// Per glyph of a shaped text (ShapedText::glyph_bytes()), whether its
// cluster's bytes meet one of the spans (in text order, as term_spans gives
// them): a cluster partly inside a span is marked whole.
std::vector<bool> glyphs_in_spans(std::span<const GlyphBytes> glyphs, std::span<const TextSpan> spans);

}  // namespace lumenor
