/*
 * Turns an HTML fragment into readable text in one forward pass. Converter::run copies plain runs
 * and passes tags and references to handlers that return the position where reading goes on. White
 * space and block edges are not written when met: blank() records the strongest gap due, and
 * text() writes it before the next visible characters, so gaps collapse and none is written at
 * either end. Element names select a Kind from a table, and open sub and sup elements sit on a
 * stack that text() consults for digits and signs.
 */
#include "text/html_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "text/utf8.h"

namespace lumenor {
namespace {

// A name includes its semicolon where the reference has one, so "amp;" and the legacy "amp" are
// separate entries.
struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// Must stay sorted by name in byte order: named_character_reference searches it by halves and
// would miss entries that are out of place.
constexpr NamedReference kNamedReferences[] = {
#include "text/html_entities.inc"
};

constexpr std::size_t kLongestReferenceName = 32;  // "CounterClockwiseContourIntegral;"
constexpr std::size_t kLongestLegacyName = 6;      // "middot", "frac12" and the like, read without ';'
// The longest name in kElementKinds, "annotation-xml", has 14 characters. A longer name than this
// limit could be listed there but would never match.
constexpr std::size_t kLongestElementName = 16;

// These helpers know ASCII alone. They ignore the locale and accept negative char values, which
// bytes of UTF-8 sequences can be.
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alphanumeric(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
constexpr bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The colon keeps a namespace prefix inside the name, for local_name to strip.
constexpr bool is_name_character(char c) {
  return is_ascii_alphanumeric(c) || c == '-' || c == '_' || c == ':' || c == '.';
}

// Bytes that end a run of plain text: markup, references and white space
// (0xC2 leads NO-BREAK SPACE).
constexpr std::array<bool, 256> kRunEnds = [] {
  std::array<bool, 256> ends{};
  // Converting to unsigned char turns '\xC2', negative where char is signed, into index 194. Each
  // byte listed here needs its own branch in Converter::run, whose last branch takes what remains
  // for white space.
  for (const unsigned char c : {'<', '&', ' ', '\t', '\n', '\r', '\f', '\xC2'}) ends[c] = true;
  return ends;
}();

// What an element does to the text around it.
enum class Kind : std::uint8_t { kInline, kBreak, kListItem, kSpace, kHidden, kSub, kSup };

struct ElementKind {
  std::string_view name;
  Kind kind;
};

// Names are lower case and without a prefix, the form local_name returns, because kind_of compares
// them exactly.
constexpr ElementKind kElementKinds[] = {
    {"p", Kind::kBreak},           {"div", Kind::kBreak},        {"br", Kind::kBreak},
    {"li", Kind::kListItem},       {"list-item", Kind::kListItem}, {"h1", Kind::kBreak},
    {"h2", Kind::kBreak},          {"h3", Kind::kBreak},         {"h4", Kind::kBreak},
    {"h5", Kind::kBreak},          {"h6", Kind::kBreak},         {"tr", Kind::kBreak},
    {"blockquote", Kind::kBreak},  {"ul", Kind::kBreak},         {"ol", Kind::kBreak},
    {"list", Kind::kBreak},        {"dl", Kind::kBreak},         {"dt", Kind::kBreak},
    {"dd", Kind::kBreak},          {"table", Kind::kBreak},      {"caption", Kind::kBreak},
    {"section", Kind::kBreak},     {"article", Kind::kBreak},    {"header", Kind::kBreak},
    {"footer", Kind::kBreak},      {"figure", Kind::kBreak},     {"figcaption", Kind::kBreak},
    {"pre", Kind::kBreak},         {"hr", Kind::kBreak},         {"address", Kind::kBreak},
    {"title", Kind::kBreak},       {"sec", Kind::kBreak},        {"abstract", Kind::kBreak},
    {"td", Kind::kSpace},          {"th", Kind::kSpace},         {"label", Kind::kSpace},
    {"script", Kind::kHidden},     {"style", Kind::kHidden},     {"annotation", Kind::kHidden},
    {"annotation-xml", Kind::kHidden}, {"sub", Kind::kSub},      {"sup", Kind::kSup},
};

Kind kind_of(std::string_view local_name) {
  for (const ElementKind& element : kElementKinds) {
    if (element.name == local_name) return element.kind;
  }
  // Unlisted elements, and the empty name of one that is too long, lose their tags but keep their
  // content, joined to its surroundings: "a<b>c</b>" gives "ac".
  return Kind::kInline;
}

// What HTML reads for the C1 code points written as numbers: the
// windows-1252 characters the writer meant (&#150; is an en dash).
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

char32_t numeric_reference_value(std::uint32_t value) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they must not reach the encoder.
  // The cap in numeric_reference lands here too.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kReplacementCharacter;
  // For &#150;, 0x96 - 0x80 is index 22, which holds 0x2013.
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  // Controls other than white space would only show as boxes.
  if ((value < 0x20 && !is_html_space(static_cast<char>(value))) || value == 0x7F) return kReplacementCharacter;
  return value;
}

// The superscript or subscript form of a digit or sign; 0 when it has none.
char32_t shifted(char32_t c, bool superscript) {
  struct Shift {
    char32_t from, superscript, subscript;
  };
  static constexpr Shift kSigns[] = {
      {'+', 0x207A, 0x208A}, {'-', 0x207B, 0x208B}, {0x2212, 0x207B, 0x208B},
      {'=', 0x207C, 0x208C}, {'(', 0x207D, 0x208D}, {')', 0x207E, 0x208E},
  };
  if (c >= '0' && c <= '9') {
    // The ten subscript digits are consecutive: '7' gives 0x2087.
    if (!superscript) return 0x2080 + (c - '0');
    // Superscript one, two and three stand in Latin-1, apart from the rest.
    static constexpr char32_t kLatin1[] = {0x00B9, 0x00B2, 0x00B3};
    // '2' takes kLatin1[1], 0x00B2, while '5' gives 0x2075.
    return c >= '1' && c <= '3' ? kLatin1[c - '1'] : 0x2070 + (c - '0');
  }
  for (const Shift& sign : kSigns) {
    if (sign.from == c) return superscript ? sign.superscript : sign.subscript;
  }
  // No shifted form is U+0000, so 0 can tell the caller to keep the character as written.
  return 0;
}

// Compares ASCII letters without case; `lower` is already lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// An element name's local part in lower case ("jats:P" is "p"); empty when
// it is too long to be one the conversion knows.
std::string_view local_name(std::string_view name, std::array<char, kLongestElementName>& buffer) {
  if (const std::size_t colon = name.rfind(':'); colon != name.npos) name.remove_prefix(colon + 1);
  // Also keeps the copy below inside the buffer. The result points into that buffer, which must
  // outlive it.
  if (name.size() > buffer.size()) return {};
  for (std::size_t i = 0; i < name.size(); ++i) buffer[i] = ascii_lower(name[i]);
  return {buffer.data(), name.size()};
}

// Holds a view of the input, which must stay alive until run() returns. Gaps, bullets and scripts
// carry over from one handler to the next, so an object serves a single conversion.
class Converter {
 public:
  // A starting size, not a limit: a digit inside sub grows from one byte to three.
  Converter(std::string_view html, TextLayout layout) : html_(html), layout_(layout) { out_.reserve(html.size()); }

  std::string run() {
    std::size_t at = 0;
    const std::size_t size = html_.size();
    // Every branch moves forward by at least one byte, which is what ends the loop.
    while (at < size) {
      const char c = html_[at];
      if (!kRunEnds[static_cast<unsigned char>(c)]) {
        // One blank between words is already collapsed, so it stays in the run.
        std::size_t end = at + 1;
        while (end < size) {
          if (!kRunEnds[static_cast<unsigned char>(html_[end])]) {
            ++end;
          } else if (html_[end] == ' ' && end + 1 < size && !kRunEnds[static_cast<unsigned char>(html_[end + 1])]) {
            // Steps over the blank and the first byte of the next word. In "a b  c" the run is "a
            // b"; the double blank stops it and becomes one pending gap before "c".
            end += 2;
          } else {
            break;
          }
        }
        text(html_.substr(at, end - at));
        at = end;
      } else if (c == '<') {
        at = markup(at);
      } else if (c == '&') {
        at = reference(at);
      } else if (c == '\xC2') {
        if (at + 1 < size && html_[at + 1] == '\xA0') {
          blank(Gap::kSpace);
          at += 2;
        } else {
          // Other characters led by 0xC2 are passed on whole, so that text() can decode them. A
          // stray 0xC2 is taken alone, leaving a following '<' or '&' to be read as markup.
          const std::size_t length = at + 1 < size && is_utf8_continuation(html_[at + 1]) ? 2 : 1;
          text(html_.substr(at, length));
          at += length;
        }
      } else {
        blank(Gap::kSpace);
        ++at;
      }
    }
    // Runs are copied byte for byte, so malformed input is still in out_ at this point.
    make_valid_utf8(out_);
    return std::move(out_);
  }

 private:
  // Ordered from weakest to strongest, since blank() keeps the larger value: a space, a block edge
  // and another space leave one kBreak.
  enum class Gap : std::uint8_t { kNone, kSpace, kBreak };

  void blank(Gap gap) { pending_ = std::max(pending_, gap); }

  // Plain text, with the blank or line break that is due before it.
  void text(std::string_view run) {
    // An empty run must not use up the pending gap or the bullet.
    if (run.empty()) return;
    if (!out_.empty() && pending_ != Gap::kNone) {
      out_ += pending_ == Gap::kBreak && layout_ == TextLayout::kLines ? '\n' : ' ';
    }
    // Cleared even when nothing was written, which drops white space at the start of the text.
    pending_ = Gap::kNone;
    // The bullet waits for the item's first visible text and follows the line break, so an item
    // without text gets none.
    if (bullet_due_) {
      out_ += "\u2022 ";
      bullet_due_ = false;
    }
    if (scripts_.empty()) {
      out_ += run;
      return;
    }
    // The innermost open element decides. In "H<sub>2</sub>O" the 2 becomes 0x2082 and both
    // letters are written plain.
    const bool superscript = scripts_.back() == Kind::kSup;
    for (std::size_t at = 0; at < run.size();) {
      const std::size_t start = at;
      const char32_t c = decode_utf8(run, at);
      if (const char32_t form = shifted(c, superscript); form != 0) {
        append_utf8(out_, form);
      } else {
        // Copies the original bytes rather than encoding the decoded character again, so what has
        // no shifted form is unchanged.
        out_.append(run.substr(start, at - start));
      }
    }
  }

  // Text whose '<' and '&' are characters, as in a CDATA section.
  void literal_text(std::string_view content) {
    std::size_t start = 0;
    // Runs one step past the end to write the last word. Between two adjacent blanks the word is
    // empty and text() ignores it, so "p <  q" gives "p < q".
    for (std::size_t i = 0; i <= content.size(); ++i) {
      if (i < content.size() && !is_html_space(content[i])) continue;
      text(content.substr(start, i - start));
      if (i < content.size()) blank(Gap::kSpace);
      start = i + 1;
    }
  }

  void code_point(char32_t c) {
    // A space written as a number collapses like a typed one, and so does NO-BREAK SPACE below.
    if (c < 0x80 && is_html_space(static_cast<char>(c))) {
      blank(Gap::kSpace);
      return;
    }
    if (c == 0xA0) {
      blank(Gap::kSpace);
      return;
    }
    std::array<char, kLongestUtf8Sequence> bytes{};
    text({bytes.data(), encode_utf8(c, bytes.data())});
  }

  // A character reference at html_[at] == '&'; returns where reading goes on.
  std::size_t reference(std::size_t at) {
    const std::size_t size = html_.size();
    std::size_t end = at + 1;
    if (end < size && html_[end] == '#') return numeric_reference(at);
    while (end < size && end - at - 1 < kLongestReferenceName && is_ascii_alphanumeric(html_[end])) ++end;
    const std::string_view name = html_.substr(at + 1, end - at - 1);
    if (name.empty()) {
      text("&");
      return at + 1;
    }
    if (end < size && html_[end] == ';') {
      // This view is one longer than `name`: it takes in the semicolon, as the table's names do.
      if (const auto found = named_character_reference(html_.substr(at + 1, end - at))) {
        named_text(*found);
        return end + 1;
      }
    }
    // HTML reads the legacy names without their semicolon, the longest first.
    for (std::size_t length = std::min(name.size(), kLongestLegacyName); length >= 2; --length) {
      // "&notit;" is no reference as a whole, so shorter prefixes are tried down to "not". That
      // gives "¬", and reading goes on at "it;".
      if (const auto found = named_character_reference(name.substr(0, length))) {
        named_text(*found);
        return at + 1 + length;
      }
    }
    // Only the '&' is consumed. In "AT&T" the name "T" is too short for the loop above, and the
    // letter is then read as ordinary text.
    text("&");
    return at + 1;
  }

  void named_text(std::string_view decoded) {
    // &nbsp;, &Tab; and &NewLine; count as white space and join the pending gap.
    if (decoded == "\xC2\xA0" || (decoded.size() == 1 && is_html_space(decoded[0]))) {
      blank(Gap::kSpace);
    } else {
      text(decoded);
    }
  }

  std::size_t numeric_reference(std::size_t at) {
    const std::size_t size = html_.size();
    std::size_t end = at + 2;
    const bool hex = end < size && (html_[end] == 'x' || html_[end] == 'X');
    if (hex) ++end;
    const std::size_t digits_start = end;
    // Capped at 0x110000 after each digit, so the next step reaches at most 0x110000 * 16 + 15,
    // which fits 32 bits however many digits follow.
    std::uint32_t value = 0;
    for (; end < size; ++end) {
      const char c = html_[end];
      std::uint32_t digit;
      if (is_ascii_digit(c)) {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (hex && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
        digit = static_cast<std::uint32_t>(ascii_lower(c) - 'a' + 10);
      } else {
        break;
      }
      // Past the last code point the value only has to stay too large.
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    // Without digits, as in "&#x;", the '&' is text and the rest is read again as plain
    // characters.
    if (end == digits_start) {
      text("&");
      return at + 1;
    }
    code_point(numeric_reference_value(value));
    // The semicolon is optional: "&#65 B" gives "A B".
    return end < size && html_[end] == ';' ? end + 1 : end;
  }

  // Markup at html_[at] == '<'; a '<' that opens nothing is text.
  std::size_t markup(std::size_t at) {
    const std::string_view rest = html_.substr(at);
    // Comments and CDATA sections come before the general "<!" case, because a '>' inside them
    // does not end them. Left unclosed, a comment drops the rest of the input and a CDATA section
    // keeps it as text.
    if (rest.starts_with("<!--")) return past(rest.find("-->", 4), at, 3);
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t close = rest.find("]]>", 9);
      literal_text(rest.substr(9, close == rest.npos ? rest.npos : close - 9));
      return past(close, at, 3);
    }
    if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
      // A declaration or processing instruction: dropped up to its '>'.
      const std::size_t close = tag_end(rest, 2);
      if (close == rest.npos) return literal_less_than(at);
      return at + close + 1;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/';
    const std::size_t name_start = closing ? 2 : 1;
    if (rest.size() <= name_start || !is_ascii_letter(rest[name_start])) return literal_less_than(at);
    std::size_t name_end = name_start;
    while (name_end < rest.size() && is_name_character(rest[name_end])) ++name_end;
    // A name must be followed by white space, '/' or '>'. The '+' in "<a+b>" fails this, so the
    // whole of it stays as text.
    if (name_end == rest.size() ||
        !(is_html_space(rest[name_end]) || rest[name_end] == '/' || rest[name_end] == '>')) {
      return literal_less_than(at);
    }
    const std::size_t close = tag_end(rest, name_end);
    if (close == rest.npos) return literal_less_than(at);
    // Backs `name`, so it has to live until end_tag or start_tag returns.
    std::array<char, kLongestElementName> buffer{};
    const std::string_view name = local_name(rest.substr(name_start, name_end - name_start), buffer);
    const bool self_closing = rest[close - 1] == '/';
    const std::size_t next = at + close + 1;
    return closing ? end_tag(name, next) : start_tag(name, self_closing, next);
  }

  // The '>' that ends a tag whose name ends at `from`, quoted values
  // skipped; npos when a '<' or the end comes first. Stopping at every '<'
  // keeps the whole conversion linear.
  static std::size_t tag_end(std::string_view rest, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < rest.size(); ++i) {
      const char c = rest[i];
      // Tested before the quotes, so a '<' inside a quoted value ends the search too.
      if (c == '<') return rest.npos;
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i;
      }
    }
    return rest.npos;
  }

  std::size_t literal_less_than(std::size_t at) {
    text("<");
    return at + 1;
  }

  // Where reading goes on after a construct closed by a marker found at
  // `found` (relative to `at`); an unclosed one runs to the end.
  std::size_t past(std::size_t found, std::size_t at, std::size_t marker) const {
    // The test must come first, as adding to npos would wrap round to a small position.
    return found == std::string_view::npos ? html_.size() : at + found + marker;
  }

  std::size_t start_tag(std::string_view name, bool self_closing, std::size_t next) {
    const Kind kind = kind_of(name);
    switch (kind) {
      case Kind::kInline:
        break;
      case Kind::kBreak:
        blank(Gap::kBreak);
        break;
      case Kind::kListItem:
        blank(Gap::kBreak);
        // Only marks the bullet as due. A <p> opening inside the item leaves it so, and the item's
        // text still gets it.
        bullet_due_ = layout_ == TextLayout::kLines;
        break;
      case Kind::kSpace:
        blank(Gap::kSpace);
        break;
      case Kind::kHidden:
        // The content is jumped over together with its end tag, so none of it is read as markup or
        // text.
        return self_closing ? next : past_end_tag(name, next);
      case Kind::kSub:
      case Kind::kSup:
        // A self-closing element has no end tag to pop it, and would shift every digit after it.
        if (!self_closing) scripts_.push_back(kind);
        break;
    }
    return next;
  }

  std::size_t end_tag(std::string_view name, std::size_t next) {
    switch (kind_of(name)) {
      case Kind::kBreak:
      case Kind::kListItem:
        blank(Gap::kBreak);
        // Stops an empty item's bullet from landing on later text: "<li></li>tail" gives "tail".
        bullet_due_ = false;
        break;
      case Kind::kSpace:
        blank(Gap::kSpace);
        break;
      case Kind::kSub:
      case Kind::kSup:
        // A stray end tag may find the stack empty.
        if (!scripts_.empty()) scripts_.pop_back();
        break;
      case Kind::kInline:
      case Kind::kHidden:
        break;
    }
    return next;
  }

  // Skips a script's, style's or annotation's content and its end tag.
  std::size_t past_end_tag(std::string_view name, std::size_t from) {
    const std::string_view rest = html_.substr(from);
    // Other end tags in the content, such as "</b>" in a script's string, are passed over, and the
    // search resumes after their "</".
    for (std::size_t open = rest.find("</"); open != rest.npos; open = rest.find("</", open + 2)) {
      std::size_t end = open + 2;
      while (end < rest.size() && is_name_character(rest[end])) ++end;
      std::string_view written = rest.substr(open + 2, end - open - 2);
      if (const std::size_t colon = written.rfind(':'); colon != written.npos) written.remove_prefix(colon + 1);
      // The whole local name must match: "</mml:annotation>" closes an annotation, "</scripts>"
      // does not close a script.
      if (!equals_lower(written, name)) continue;
      const std::size_t close = rest.find('>', end);
      return close == rest.npos ? html_.size() : from + close + 1;
    }
    // Without an end tag the rest of the input counts as hidden content.
    return html_.size();
  }

  std::string_view html_;
  TextLayout layout_;
  std::string out_;
  Gap pending_ = Gap::kNone;
  bool bullet_due_ = false;
  std::vector<Kind> scripts_;  // open sub and sup elements, innermost last
};

}  // namespace

std::optional<std::string_view> named_character_reference(std::string_view name) {
  const auto* found = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                                       [](const NamedReference& entry, std::string_view key) { return entry.name < key; });
  // lower_bound gives the first entry not below `name`, which may be a different one, hence the
  // comparison. The text returned points into the static table and stays valid.
  if (found == std::end(kNamedReferences) || found->name != name) return std::nullopt;
  return found->text;
}

std::string html_to_text(std::string_view html, TextLayout layout) { return Converter(html, layout).run(); }

}  // namespace lumenor
