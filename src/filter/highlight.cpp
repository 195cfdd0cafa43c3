#include "filter/highlight.h"

#include <string.h>

#include <algorithm>

#include "text/text_case.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// The text lower-cased as a whole, and for each of its bytes the original
// character it came from.
struct LoweredText {
  std::string text;
  std::vector<TextSpan> origin;
};

LoweredText lower_with_origins(std::string_view text) {
  LoweredText lowered{to_lowercase(text), {}};
  lowered.origin.reserve(lowered.text.size());
  std::size_t out = 0;
  std::string one;
  for (std::size_t pos = 0; pos < text.size() && out < lowered.text.size();) {
    const std::size_t begin = pos;
    decode_utf8(text, pos);
    one.clear();
    append_lowercase(one, text.substr(begin, pos - begin));
    // The whole text's lower-casing can differ from the character's own by
    // context (a final sigma); then its next character there is taken.
    std::size_t length = one.size();
    if (lowered.text.compare(out, length, one) != 0) {
      std::size_t next = out;
      decode_utf8(lowered.text, next);
      length = next - out;
    }
    length = std::min(length, lowered.text.size() - out);
    lowered.origin.insert(lowered.origin.end(), length, TextSpan{begin, pos});
    out += length;
  }
  // Bytes past the last character (which cannot occur for valid input) map to the end.
  lowered.origin.resize(lowered.text.size(), TextSpan{text.size(), text.size()});
  return lowered;
}

}  // namespace

std::vector<TextSpan> term_spans(std::string_view text, std::span<const std::string> terms) {
  std::vector<TextSpan> spans;
  if (text.empty() || terms.empty()) return spans;
  const LoweredText lowered = lower_with_origins(text);
  const std::string_view haystack = lowered.text;
  for (const std::string& term : terms) {
    if (term.empty() || term.size() > haystack.size()) continue;
    for (std::size_t from = 0; from + term.size() <= haystack.size();) {
      const void* found = memmem(haystack.data() + from, haystack.size() - from, term.data(), term.size());
      if (found == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
      spans.push_back({lowered.origin[at].begin, lowered.origin[at + term.size() - 1].end});
      from = at + 1;
    }
  }
  std::sort(spans.begin(), spans.end(), [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  std::vector<TextSpan> merged;
  for (const TextSpan& span : spans) {
    if (!merged.empty() && span.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::vector<bool> glyphs_in_spans(std::span<const GlyphBytes> glyphs, std::span<const TextSpan> spans) {
  std::vector<bool> marked(glyphs.size(), false);
  for (std::size_t g = 0; g < glyphs.size(); ++g) {
    // The first span ending after the cluster begins; it meets the cluster
    // when it begins before the cluster ends.
    const auto span = std::upper_bound(spans.begin(), spans.end(), glyphs[g].begin,
                                       [](std::size_t at, const TextSpan& s) { return at < s.end; });
    marked[g] = span != spans.end() && span->begin < glyphs[g].end;
  }
  return marked;
}

}  // namespace lumenor
