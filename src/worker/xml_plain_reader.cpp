#include "worker/xml_plain_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/text_case.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// Below libxml2's own limits (it refuses an element with 257 open around
// it, and a value or a section past 10 MB), so that a document near them is
// left to libxml2.
constexpr std::size_t kMaxDepth = 254;
constexpr std::size_t kMaxSectionBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxNameBytes = 1000;
// As many attributes as libxml2's reading lets through; past a few, they are
// checked for duplicates through a table, not pairwise.
constexpr std::size_t kMaxAttributes = kMaxAttributesPerElement;
constexpr std::size_t kMaxPairwiseAttributes = 32;
constexpr std::size_t kDuplicateTableSize = 1024;  // a power of two, four times kMaxAttributes
constexpr std::size_t kMaxDeclarations = 32;

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byte_set(bool (*member)(unsigned char)) {
  ByteSet set{};
  for (unsigned c = 0; c < 256; ++c) set[c] = member(static_cast<unsigned char>(c));
  return set;
}

constexpr bool is_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Bytes that end a run of plain character data.
constexpr ByteSet kEndsText = byte_set(
    [](unsigned char c) { return c == '<' || c == '&' || c == '\r' || c == ']' || c >= 0x80 || is_control(c); });
// Bytes that end a run of an attribute value that needs no rewriting.
constexpr ByteSet kEndsPlainValue =
    byte_set([](unsigned char c) { return c == '"' || c == '\'' || c == '<' || c == '&' || c < 0x20 || c >= 0x80; });
// Bytes of comments and processing instructions that need a closer look.
constexpr ByteSet kEndsPlainChars = byte_set([](unsigned char c) { return c >= 0x80 || is_control(c); });
constexpr ByteSet kNameStart = byte_set(
    [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; });
constexpr ByteSet kNameChar = byte_set([](unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
});

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_xml_char(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The first byte from p on that is in `ends`, or end.
const char* skip_until(const char* p, const char* end, const ByteSet& ends) {
  const auto at = [&](std::size_t i) { return ends[static_cast<unsigned char>(p[i])]; };
  while (end - p >= 4) {
    if (at(0)) return p;
    if (at(1)) return p + 1;
    if (at(2)) return p + 2;
    if (at(3)) return p + 3;
    p += 4;
  }
  while (p < end && !at(0)) ++p;
  return p;
}

// The first byte from p on that ends a run of character data, or end;
// sixteen bytes at a time where the processor allows.
const char* skip_text(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i less_than = _mm_set1_epi8('<');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i bracket = _mm_set1_epi8(']');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, so that bytes of 0x80 and more count as below the space too.
    const __m128i below_space =
        _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, line_feed)),
                         _mm_cmplt_epi8(bytes, space));
    const __m128i markup =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, less_than), _mm_cmpeq_epi8(bytes, ampersand)),
                     _mm_cmpeq_epi8(bytes, bracket));
    const int found = _mm_movemask_epi8(_mm_or_si128(below_space, markup));
    if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
    p += 16;
  }
#endif
  return skip_until(p, end, kEndsText);
}

// Length of the UTF-8 sequence at p (a byte of 0x80 or more) when it encodes
// a character XML allows, else 0.
std::size_t xml_char_length(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(p[0]);
  // Two and three bytes, the most common, without a call.
  if (lead >= 0xC2 && lead <= 0xDF) return end - p >= 2 && is_utf8_continuation(p[1]) ? 2 : 0;
  if (lead >= 0xE1 && lead <= 0xEC && end - p >= 3 && is_utf8_continuation(p[1]) && is_utf8_continuation(p[2])) {
    return 3;
  }
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  std::size_t length = 0;
  const char32_t c = decode_utf8(rest, length);
  return length > 1 && is_xml_char(c) ? length : 0;
}

// Whether [p, end) holds only characters XML allows.
bool all_xml_chars(const char* p, const char* end) {
  for (;;) {
    p = skip_until(p, end, kEndsPlainChars);
    if (p == end) return true;
    const std::size_t length = xml_char_length(p, end);
    if (length == 0) return false;
    p += length;
  }
}

struct QualifiedName {
  std::string_view prefix;
  std::string_view local;
  std::string_view whole;
};

// An attribute value: a view of the input, or a stretch of the scratch buffer.
struct ValueSpan {
  const char* input = nullptr;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct PendingAttribute {
  QualifiedName name;
  ValueSpan value;
};

struct Binding {
  std::string_view prefix;  // "" for the default namespace
  std::string_view uri;
  int hidden = -1;  // the binding of the same prefix it hides, or -1
};

struct OpenElement {
  std::string_view name;
  std::size_t bindings;  // in force before its start tag
};

class PlainXmlReader {
 public:
  PlainXmlReader(std::string_view bytes, XmlHandler& handler)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), handler_(handler) {}

  bool read() {
    if (!read_prolog() || !read_start_tag() || !read_content()) return false;
    return stopped_ || read_misc_to_end();
  }

  // Where the reading gave up at a reference in character data, with all
  // the events before it handed over and nothing of it; nullptr when it gave
  // up anywhere else.
  const char* gave_up_at_reference() const { return gave_up_at_reference_; }

  // Goes on from the reference it gave up at, in `bytes` that begin with the
  // same bytes up to and with the reference's "&": what it holds of the
  // document read so far (names, namespaces in scope) is the same there.
  bool resume(std::string_view bytes, std::size_t at) {
    p_ = bytes.data() + at;
    end_ = bytes.data() + bytes.size();
    gave_up_at_reference_ = nullptr;
    if (!read_content()) return false;
    return stopped_ || read_misc_to_end();
  }

 private:
  // ---- Around the root element ----

  bool read_prolog() {
    if (starts_with("\xEF\xBB\xBF")) p_ += 3;
    if (starts_with("<?xml") && end_ - p_ > 5 && is_space(p_[5]) && !read_declaration()) return false;
    if (!read_misc()) return false;
    if (starts_with("<!DOCTYPE") && (!read_document_type() || !read_misc())) return false;
    return p_ < end_ && *p_ == '<' && p_ + 1 < end_ && kNameStart[static_cast<unsigned char>(p_[1])];
  }

  // ---- The document type ----

  // A name and at most an internal subset of declarations that change no
  // event: no external identifier, which libxml2 would note, and nothing in
  // the subset that could be read differently by the repair or the flood
  // check. Attribute defaults are dropped before the root is read.
  bool read_document_type() {
    p_ += 9;
    QualifiedName name;
    if (!skip_space() || !read_name(name)) return false;
    skip_space();
    if (p_ < end_ && *p_ == '[') {
      ++p_;
      if (!read_internal_subset()) return false;
      skip_space();
    }
    if (p_ == end_ || *p_ != '>') return false;
    ++p_;
    return true;
  }

  // Comments, instructions, ELEMENT declarations of EMPTY or ANY content,
  // and ATTLIST declarations whose attributes are all CDATA (any other type
  // changes how libxml2 normalises the attribute's values), up to the "]".
  bool read_internal_subset() {
    for (;;) {
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      const char* start = p_;
      bool read = false;
      if (starts_with("<!--")) {
        read = skip_comment();
      } else if (starts_with("<?")) {
        read = skip_processing_instruction();
      } else if (starts_with("<!ELEMENT")) {
        read = read_element_declaration();
      } else if (starts_with("<!ATTLIST")) {
        read = read_attribute_list_declaration();
      }
      if (!read || !plain_in_subset(start + 1, p_)) return false;
    }
  }

  // No byte that the repair or the flood check reads as markup or a
  // reference, nor a parameter entity's "%".
  static bool plain_in_subset(const char* begin, const char* end) {
    return std::none_of(begin, end, [](char c) { return c == '<' || c == '&' || c == '[' || c == ']' || c == '%'; });
  }

  bool read_element_declaration() {
    p_ += 9;
    QualifiedName name;
    if (!skip_space() || !read_name(name) || !skip_space()) return false;
    if (starts_with("EMPTY")) {
      p_ += 5;
    } else if (starts_with("ANY")) {
      p_ += 3;
    } else {
      return false;
    }
    skip_space();
    if (p_ == end_ || *p_ != '>') return false;
    ++p_;
    return true;
  }

  bool read_attribute_list_declaration() {
    p_ += 9;
    QualifiedName element;
    if (!skip_space() || !read_name(element)) return false;
    skip_space();
    while (p_ < end_ && *p_ != '>') {
      QualifiedName attribute;
      if (!read_name(attribute) || !skip_space() || !starts_with("CDATA")) return false;
      p_ += 5;
      if (!skip_space()) return false;
      if (starts_with("#REQUIRED")) {
        p_ += 9;
      } else if (starts_with("#IMPLIED")) {
        p_ += 8;
      } else {
        if (starts_with("#FIXED")) {
          p_ += 6;
          if (!skip_space()) return false;
        }
        // Read as a value of a start tag would be, then forgotten; a
        // reference in it is refused with the whole subset.
        ValueSpan value;
        const bool read = read_value(value);
        scratch_.clear();
        if (!read) return false;
      }
      // More are refused by libxml2's reading.
      if (++attribute_declarations_ > kMaxAttributesPerElement) return false;
      if (p_ < end_ && *p_ != '>' && !skip_space()) return false;
    }
    if (p_ == end_) return false;
    ++p_;
    return true;
  }

  // Version 1.0, an encoding read as UTF-8 and a standalone flag, strictly.
  bool read_declaration() {
    p_ += 5;
    skip_space();
    std::string_view value;
    if (!read_pseudo_attribute("version", value) || value != "1.0") return false;
    bool space = skip_space();
    if (space && starts_with("encoding")) {
      if (!read_pseudo_attribute("encoding", value)) return false;
      if (!equals_ignoring_ascii_case(value, "utf-8") && !equals_ignoring_ascii_case(value, "utf8")) return false;
      space = skip_space();
    }
    if (space && starts_with("standalone")) {
      if (!read_pseudo_attribute("standalone", value) || (value != "yes" && value != "no")) return false;
      skip_space();
    }
    if (!starts_with("?>")) return false;
    p_ += 2;
    return true;
  }

  bool read_pseudo_attribute(std::string_view name, std::string_view& value) {
    if (!starts_with(name)) return false;
    p_ += name.size();
    skip_space();
    if (p_ == end_ || *p_ != '=') return false;
    ++p_;
    skip_space();
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
    const char quote = *p_++;
    const char* start = p_;
    while (p_ < end_ && *p_ != quote && kNameChar[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != quote) return false;
    value = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // White space, comments and processing instructions.
  bool read_misc() {
    for (;;) {
      skip_space();
      if (starts_with("<!--")) {
        if (!skip_comment()) return false;
      } else if (starts_with("<?")) {
        if (!skip_processing_instruction()) return false;
      } else {
        return true;
      }
    }
  }

  bool read_misc_to_end() { return read_misc() && p_ == end_; }

  // ---- The element tree ----

  // The content of the open elements, to the root's end tag.
  bool read_content() {
    while (!open_.empty() && !stopped_) {
      if (!read_text()) return false;
      if (p_ == end_) return false;
      if (*p_ == '&') {
        const char* reference = p_;
        if (!read_text_reference()) {
          gave_up_at_reference_ = reference;
          return false;
        }
        continue;
      }
      if (*p_ != '<' || end_ - p_ < 2) return false;
      bool read = false;
      switch (p_[1]) {
        case '/':
          read = read_end_tag();
          break;
        case '?':
          read = skip_processing_instruction();
          break;
        case '!':
          read = starts_with("<!--") ? skip_comment() : starts_with("<![CDATA[") && read_cdata();
          break;
        default:
          read = read_start_tag();
      }
      if (!read) return false;
    }
    return true;
  }

  // Character data up to the next markup or reference, in runs as long as
  // the input allows; a line end is read as one line feed.
  bool read_text() {
    const char* run = p_;
    for (;;) {
      p_ = skip_text(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {
        const std::size_t length = xml_char_length(p_, end_);
        if (length == 0) return false;
        p_ += length;
      } else if (c == ']') {
        if (end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') return false;
        ++p_;
      } else if (c == '\r') {
        give_text(run, p_);
        ++p_;
        if (p_ < end_ && *p_ == '\n') {
          run = p_;
        } else {
          handler_.take_text("\n");
          run = p_;
        }
      } else if (c == '<' || c == '&') {
        give_text(run, p_);
        return true;
      } else {
        return false;
      }
    }
  }

  void give_text(const char* begin, const char* end) {
    if (begin != end) handler_.take_text(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  }

  bool read_text_reference() {
    char32_t c = 0;
    if (!read_reference(c)) return false;
    std::array<char, kLongestUtf8Sequence> bytes{};
    bytes[0] = static_cast<char>(c);
    handler_.take_text(std::string_view(bytes.data(), c < 0x80 ? 1 : encode_utf8(c, bytes.data())));
    return true;
  }

  // "&name;" of a predefined entity, or a character reference, at p_.
  bool read_reference(char32_t& c) {
    // Escaped markup is most of the references in feeds.
    if (end_ - p_ >= 4 && p_[3] == ';' && p_[2] == 't' && (p_[1] == 'l' || p_[1] == 'g')) {
      c = p_[1] == 'l' ? '<' : '>';
      p_ += 4;
      return true;
    }
    const char* start = ++p_;
    if (p_ < end_ && *p_ == '#') {
      ++p_;
      const bool hex = p_ < end_ && *p_ == 'x';
      if (hex) ++p_;
      const char* digits = p_;
      c = 0;
      for (; p_ < end_ && p_ - digits < 8; ++p_) {
        const char d = *p_;
        if (d >= '0' && d <= '9') {
          c = c * (hex ? 16 : 10) + static_cast<char32_t>(d - '0');
        } else if (hex && d >= 'a' && d <= 'f') {
          c = c * 16 + static_cast<char32_t>(d - 'a' + 10);
        } else if (hex && d >= 'A' && d <= 'F') {
          c = c * 16 + static_cast<char32_t>(d - 'A' + 10);
        } else {
          break;
        }
      }
      if (p_ == digits || p_ == end_ || *p_ != ';' || !is_xml_char(c)) return false;
      ++p_;
      return true;
    }
    while (p_ < end_ && kNameChar[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != ';') return false;
    const std::string_view name(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if (name == "amp") {
      c = '&';
    } else if (name == "lt") {
      c = '<';
    } else if (name == "gt") {
      c = '>';
    } else if (name == "quot") {
      c = '"';
    } else if (name == "apos") {
      c = '\'';
    } else {
      return false;  // libxml2 reports it to the handler as unresolved
    }
    return true;
  }

  bool read_start_tag() {
    if (open_.size() >= kMaxDepth) return false;
    ++p_;
    QualifiedName name;
    if (!read_name(name)) return false;
    const std::size_t bindings_before = bindings_.size();
    std::size_t count = 0;
    scratch_.clear();
    const char* tag_end = nullptr;
    bool empty = false;
    for (;;) {
      const bool space = skip_space();
      if (p_ == end_) return false;
      if (*p_ == '>' || (*p_ == '/' && end_ - p_ >= 2 && p_[1] == '>')) {
        tag_end = p_;
        empty = *p_ == '/';
        p_ += empty ? 2 : 1;
        break;
      }
      if (!space) return false;
      PendingAttribute attribute;
      if (!read_attribute(attribute)) return false;
      const QualifiedName& attribute_name = attribute.name;
      if (attribute_name.prefix == "xmlns" || (attribute_name.prefix.empty() && attribute_name.local == "xmlns")) {
        if (!declare(attribute, bindings_before)) return false;
      } else {
        if (count == kMaxAttributes) return false;
        pending_[count++] = attribute;
      }
    }
    std::string_view uri;
    if (!resolve(name.prefix, true, uri) || !resolve_attributes(count)) return false;
    handler_.start_element(XmlElement(name.local, name.prefix, uri, std::span(attributes_.data(), count),
                                      std::string_view(tag_end, static_cast<std::size_t>(end_ - tag_end))));
    if (handler_.done()) {
      stopped_ = true;
      return true;
    }
    if (empty) {
      handler_.end_element();
      unbind_to(bindings_before);
    } else {
      open_.push_back({name.whole, bindings_before});
    }
    return true;
  }

  bool read_attribute(PendingAttribute& attribute) {
    if (!read_name(attribute.name)) return false;
    skip_space();
    if (p_ == end_ || *p_ != '=') return false;
    ++p_;
    skip_space();
    return read_value(attribute.value);
  }

  // A namespace declaration of the start tag in hand.
  bool declare(const PendingAttribute& attribute, std::size_t bindings_before) {
    const std::string_view prefix = attribute.name.prefix.empty() ? std::string_view() : attribute.name.local;
    if (attribute.value.input == nullptr) return false;  // references or line ends in a URI
    const std::string_view uri(attribute.value.input, attribute.value.size);
    if (prefix == "xml" || prefix == "xmlns" || uri == kXmlNamespace || uri == kXmlnsNamespace) return false;
    if (!prefix.empty() && uri.empty()) return false;
    if (bindings_.size() - bindings_before == kMaxDeclarations) return false;
    // More in scope is left to libxml2's path, which refuses it.
    if (bindings_.size() == kMaxNamespacesInScope) return false;
    const int hidden = innermost(prefix);
    if (hidden >= 0 && static_cast<std::size_t>(hidden) >= bindings_before) return false;  // declared twice
    bindings_.push_back({prefix, uri, hidden});
    set_innermost(prefix, static_cast<int>(bindings_.size() - 1));
    return true;
  }

  // Ends the bindings declared after the first `count`.
  void unbind_to(std::size_t count) {
    while (bindings_.size() > count) {
      set_innermost(bindings_.back().prefix, bindings_.back().hidden);
      bindings_.pop_back();
    }
  }

  // The binding in force for a prefix, or -1; each lookup costs the same
  // however many bindings are in scope.
  int innermost(std::string_view prefix) const {
    if (prefix.empty()) return default_binding_;
    const auto found = in_force_.find(prefix);
    return found == in_force_.end() ? -1 : found->second;
  }

  void set_innermost(std::string_view prefix, int binding) {
    if (prefix.empty()) {
      default_binding_ = binding;
    } else if (binding < 0) {
      in_force_.erase(prefix);
    } else {
      in_force_[prefix] = binding;
    }
  }

  // The namespace of a prefix; an element without one takes the default
  // namespace, an attribute none.
  bool resolve(std::string_view prefix, bool element, std::string_view& uri) const {
    uri = {};
    if (prefix.empty() && !element) return true;
    if (prefix == "xml") {
      uri = kXmlNamespace;
      return true;
    }
    if (prefix == "xmlns") return false;
    const int binding = innermost(prefix);
    if (binding >= 0) {
      uri = bindings_[static_cast<std::size_t>(binding)].uri;
      return true;
    }
    return prefix.empty();
  }

  bool resolve_attributes(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const PendingAttribute& pending = pending_[i];
      XmlAttribute& attribute = attributes_[i];
      attribute.local_name = pending.name.local;
      attribute.prefix = pending.name.prefix;
      if (!resolve(pending.name.prefix, false, attribute.namespace_uri)) return false;
      const ValueSpan& value = pending.value;
      attribute.value = value.input != nullptr ? std::string_view(value.input, value.size)
                                               : std::string_view(scratch_).substr(value.offset, value.size);
      if (count <= kMaxPairwiseAttributes) {
        for (std::size_t j = 0; j < i; ++j) {
          if (same_attribute(attributes_[j], attribute)) return false;
        }
      }
    }
    return count <= kMaxPairwiseAttributes || !has_duplicate_attribute(count);
  }

  // Two attributes libxml2 refuses together: the same name, or the same
  // local name in the same namespace.
  static bool same_attribute(const XmlAttribute& a, const XmlAttribute& b) {
    if (a.local_name != b.local_name) return false;
    return a.prefix == b.prefix || (!a.namespace_uri.empty() && a.namespace_uri == b.namespace_uri);
  }

  // The duplicate check for many attributes: each is compared only with the
  // earlier ones of its local name, found through a table of open addresses.
  bool has_duplicate_attribute(std::size_t count) {
    duplicate_table_.fill(-1);
    for (std::size_t i = 0; i < count; ++i) {
      const XmlAttribute& attribute = attributes_[i];
      std::size_t slot = std::hash<std::string_view>{}(attribute.local_name) & (kDuplicateTableSize - 1);
      for (; duplicate_table_[slot] >= 0; slot = (slot + 1) & (kDuplicateTableSize - 1)) {
        if (same_attribute(attributes_[static_cast<std::size_t>(duplicate_table_[slot])], attribute)) return true;
      }
      duplicate_table_[slot] = static_cast<int>(i);
    }
    return false;
  }

  // A quoted value: a view of the input when it needs no rewriting, else its
  // normalised form in the scratch buffer.
  bool read_value(ValueSpan& value) {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
    const char quote = *p_++;
    const char* start = p_;
    for (;;) {
      p_ = skip_until(p_, end_, kEndsPlainValue);
      if (p_ == end_) return false;
      if (*p_ == quote) {
        if (static_cast<std::size_t>(p_ - start) > kMaxSectionBytes) return false;
        value = {start, 0, static_cast<std::size_t>(p_ - start)};
        ++p_;
        return true;
      }
      if (*p_ != '"' && *p_ != '\'') break;
      ++p_;
    }
    value = {nullptr, scratch_.size(), 0};
    scratch_.append(start, static_cast<std::size_t>(p_ - start));
    if (!read_rewritten_value(quote)) return false;
    value.size = scratch_.size() - value.offset;
    return value.size <= kMaxSectionBytes;
  }

  // The rest of a value from the first byte that needs rewriting: line ends
  // and tabs become spaces, references are decoded, and an "&" is written as
  // "&#38;" as libxml2 keeps it.
  bool read_rewritten_value(char quote) {
    for (;;) {
      const char* run = p_;
      p_ = skip_until(p_, end_, kEndsPlainValue);
      scratch_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_;
      const auto byte = static_cast<unsigned char>(c);
      if (c == quote) {
        ++p_;
        return true;
      }
      if (c == '"' || c == '\'') {
        scratch_ += c;
        ++p_;
      } else if (c == '\t' || c == '\n' || c == '\r') {
        scratch_ += ' ';
        ++p_;
        if (c == '\r' && p_ < end_ && *p_ == '\n') ++p_;
      } else if (c == '&') {
        char32_t decoded = 0;
        if (!read_reference(decoded)) return false;
        if (decoded == '&') {
          scratch_ += "&#38;";
        } else {
          append_utf8(scratch_, decoded);
        }
      } else if (byte >= 0x80) {
        const std::size_t length = xml_char_length(p_, end_);
        if (length == 0) return false;
        scratch_.append(p_, length);
        p_ += length;
      } else {
        return false;  // "<" or a control character
      }
      if (scratch_.size() > kMaxSectionBytes) return false;
    }
  }

  bool read_end_tag() {
    p_ += 2;
    const OpenElement& open = open_.back();
    if (!starts_with(open.name)) return false;
    p_ += open.name.size();
    skip_space();
    if (p_ == end_ || *p_ != '>') return false;
    ++p_;
    handler_.end_element();
    unbind_to(open.bindings);
    open_.pop_back();
    return true;
  }

  // A qualified name: at most one colon, with a name on either side.
  bool read_name(QualifiedName& name) {
    const char* start = p_;
    if (!read_ncname()) return false;
    name.prefix = {};
    name.local = std::string_view(start, static_cast<std::size_t>(p_ - start));
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      const char* local = p_;
      if (!read_ncname()) return false;
      name.prefix = name.local;
      name.local = std::string_view(local, static_cast<std::size_t>(p_ - local));
      if (p_ < end_ && *p_ == ':') return false;
    }
    name.whole = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return name.whole.size() <= kMaxNameBytes;
  }

  bool read_ncname() {
    if (p_ == end_ || !kNameStart[static_cast<unsigned char>(*p_)]) return false;
    ++p_;
    while (p_ < end_ && kNameChar[static_cast<unsigned char>(*p_)]) ++p_;
    return p_ == end_ || static_cast<unsigned char>(*p_) < 0x80;
  }

  // ---- Sections read past or as text ----

  bool skip_comment() {
    const char* body = p_ + 4;
    const std::size_t close = rest_from(body).find("--");
    if (close == std::string_view::npos || close > kMaxSectionBytes) return false;
    const char* body_end = body + close;
    if (end_ - body_end < 3 || body_end[2] != '>' || !all_xml_chars(body, body_end)) return false;
    p_ = body_end + 3;
    return true;
  }

  bool skip_processing_instruction() {
    p_ += 2;
    const char* target = p_;
    if (!read_ncname()) return false;
    // "xml" in any case is the declaration's name; longer names are allowed.
    const std::string_view target_name(target, static_cast<std::size_t>(p_ - target));
    if (equals_ignoring_ascii_case(target_name, "xml")) return false;
    if (starts_with("?>")) {
      p_ += 2;
      return true;
    }
    if (!skip_space()) return false;
    const char* body = p_;
    const std::size_t close = rest_from(body).find("?>");
    if (close == std::string_view::npos || close > kMaxSectionBytes || !all_xml_chars(body, body + close)) return false;
    p_ = body + close + 2;
    return true;
  }

  // Given as text, with line ends read as line feeds; an empty section still
  // comes as an empty piece of text, as libxml2 gives it.
  bool read_cdata() {
    const char* body = p_ + 9;
    const std::size_t close = rest_from(body).find("]]>");
    if (close == std::string_view::npos || close > kMaxSectionBytes) return false;
    const char* body_end = body + close;
    if (!all_xml_chars(body, body_end)) return false;
    if (body == body_end) handler_.take_text({});
    const char* run = body;
    const auto next_cr = [&] {
      return static_cast<const char*>(std::memchr(run, '\r', static_cast<std::size_t>(body_end - run)));
    };
    for (const char* cr; (cr = next_cr()) != nullptr;) {
      give_text(run, cr);
      run = cr + 1;
      if (run == body_end || *run != '\n') handler_.take_text("\n");
    }
    give_text(run, body_end);
    p_ = body_end + 3;
    return true;
  }

  // ---- Small steps ----

  bool starts_with(std::string_view text) const { return rest_from(p_).starts_with(text); }

  std::string_view rest_from(const char* p) const { return std::string_view(p, static_cast<std::size_t>(end_ - p)); }

  // Whether any white space was skipped.
  bool skip_space() {
    const char* start = p_;
    while (p_ < end_ && is_space(*p_)) ++p_;
    return p_ != start;
  }

  const char* p_;
  const char* end_;
  XmlHandler& handler_;
  bool stopped_ = false;
  const char* gave_up_at_reference_ = nullptr;
  std::vector<OpenElement> open_;
  std::vector<Binding> bindings_;  // in scope, outermost first
  std::unordered_map<std::string_view, int> in_force_;  // prefix to its innermost binding
  int default_binding_ = -1;
  std::size_t attribute_declarations_ = 0;  // in the internal subset
  std::vector<PendingAttribute> pending_ = std::vector<PendingAttribute>(kMaxAttributes);
  std::vector<XmlAttribute> attributes_ = std::vector<XmlAttribute>(kMaxAttributes);
  std::array<int, kDuplicateTableSize> duplicate_table_{};
  std::string scratch_;  // rewritten attribute values of the start tag in hand
};

}  // namespace

namespace {

// libxml2's reading refuses a start tag flood anywhere, and reads a document
// it mends in the mended form, before it parses; a handler that stopped
// early left the rest unread, so both are checked here.
bool read_whole_or_done(std::string_view bytes, XmlHandler& handler, bool read) {
  return read && (!handler.done() || (!find_start_tag_flood(bytes) && !needs_repair(bytes)));
}

}  // namespace

bool read_plain_xml(std::string_view bytes, XmlHandler& handler) {
  PlainXmlReader reader(bytes, handler);
  return read_whole_or_done(bytes, handler, reader.read());
}

PlainReading read_plain_xml_or_repaired(std::string_view bytes, XmlHandler& handler,
                                        const std::function<const std::string*(std::size_t)>& repaired) {
  PlainXmlReader reader(bytes, handler);
  if (read_whole_or_done(bytes, handler, reader.read())) return PlainReading::kRead;
  const char* reference = reader.gave_up_at_reference();
  const std::size_t at =
      reference != nullptr ? static_cast<std::size_t>(reference - bytes.data()) : std::string_view::npos;
  const std::string* mended = repaired(at);
  if (mended == nullptr) return PlainReading::kGaveUp;
  // A repair that leaves the bytes up to the reference alone reads the same
  // up to it: the reading goes on from there, not from the start.
  if (reference != nullptr) {
    if (mended->size() > at && std::string_view(*mended).substr(0, at + 1) == bytes.substr(0, at + 1)) {
      return read_whole_or_done(*mended, handler, reader.resume(*mended, at)) ? PlainReading::kReadRepaired
                                                                             : PlainReading::kGaveUp;
    }
  }
  handler.restart();
  return read_plain_xml(*mended, handler) ? PlainReading::kReadRepaired : PlainReading::kGaveUp;
}

}  // namespace lumenor
