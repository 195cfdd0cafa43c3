#pragma once

// Safe streaming parse of XML that comes from the network: the document's
// elements and text are handed to a handler as libxml2 reads them, and no
// tree is built.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <libxml/xmlstring.h>

#include "models/outcome.h"

namespace lumenor {

inline std::string_view view_of(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// Attribute values come with each "&" written as "&#38;" (libxml2 keeps entity
// boundaries for a tree builder); this appends the value's text, at most up
// to `limit` bytes.
void append_attribute_text(std::string& out, std::string_view value, std::size_t limit);

// One attribute of a start tag: names and namespace as resolved, and the
// value with line ends and white space normalised, "&" written as "&#38;".
struct XmlAttribute {
  std::string_view local_name;
  std::string_view prefix;
  std::string_view namespace_uri;
  std::string_view value;
};

// A start tag as the parser reports it; the views live until the handler
// returns.
class XmlElement {
 public:
  XmlElement(std::string_view local_name, std::string_view prefix, std::string_view namespace_uri,
             std::span<const XmlAttribute> attributes, std::string_view input_ahead = {})
      : local_name_(local_name),
        prefix_(prefix),
        namespace_(namespace_uri),
        attributes_(attributes),
        input_ahead_(input_ahead) {}

  std::string_view local_name() const { return local_name_; }
  std::string_view prefix() const { return prefix_; }
  std::string_view namespace_uri() const { return namespace_; }

  std::span<const XmlAttribute> attributes() const { return attributes_; }
  int attribute_count() const { return static_cast<int>(attributes_.size()); }
  std::string_view attribute_name(int i) const { return attributes_[static_cast<std::size_t>(i)].local_name; }
  std::string_view attribute_prefix(int i) const { return attributes_[static_cast<std::size_t>(i)].prefix; }
  std::string_view attribute_namespace(int i) const { return attributes_[static_cast<std::size_t>(i)].namespace_uri; }
  std::string_view attribute_value(int i) const { return attributes_[static_cast<std::size_t>(i)].value; }

  // The first attribute of that local name, whatever its namespace; "" when
  // there is none.
  std::string_view attribute(std::string_view name) const {
    for (const XmlAttribute& attribute : attributes_) {
      if (attribute.local_name == name) return attribute.value;
    }
    return {};
  }

  // Bytes of input up to the next markup or reference after the start tag:
  // room for its leading text (0 when unknown). Stopping at a reference too
  // gives the same hint for a document and its repair, which escapes a bare
  // '&' or '<' where it stands.
  // Two searches for one byte each, the second only up to the first's find:
  // one search for either byte tests each byte against both, many times slower.
  std::size_t text_size_hint() const {
    const std::string_view text = input_ahead_.substr(0, input_ahead_.find('<'));
    return std::min(text.find('&'), text.size());
  }

 private:
  std::string_view local_name_;
  std::string_view prefix_;
  std::string_view namespace_;
  std::span<const XmlAttribute> attributes_;
  std::string_view input_ahead_;
};

// Receives one parse. A document with errors may be parsed a second time
// after a repair; `restart` comes before every parse.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void restart() = 0;
  virtual void start_element(const XmlElement& element) = 0;
  virtual void end_element() = 0;
  // Character data, in pieces.
  virtual void text(std::string_view text) = 0;
  // A reference to an entity that is not declared, such as "&nbsp;".
  virtual void unresolved_entity(std::string_view name) = 0;
  // True once the handler needs nothing more of the document.
  virtual bool done() const = 0;

  // Character data as the parser reports it: straight onto the text sink while
  // it has room, else to text().
  void take_text(std::string_view piece) {
    if (text_sink_ != nullptr && text_sink_->size() + piece.size() <= text_sink_limit_) {
      text_sink_->append(piece.data(), piece.size());
    } else {
      text(piece);
    }
  }

 protected:
  // While set, character data goes onto `sink` up to `limit` bytes, without a
  // call to text(); text() then sees only what would pass the limit.
  void set_text_sink(std::string* sink, std::size_t limit) {
    text_sink_ = sink;
    text_sink_limit_ = limit;
  }

 private:
  std::string* text_sink_ = nullptr;
  std::size_t text_sink_limit_ = 0;
};

// Whether the parsed document was well-formed; false when the parser had to
// repair its structure.
struct XmlParseResult {
  bool well_formed = false;
  // The document was read more than once: repaired, or read as UTF-8 against
  // its declared encoding.
  bool read_again = false;
};

// Start tags with more attributes, or more namespace declarations, are
// refused before the parser sees them (it checks both for duplicates in time
// quadratic in their number).
inline constexpr std::size_t kMaxAttributesPerElement = 256;
// Namespace declarations in force at once, over an element and its
// ancestors: the parser looks up every name among all of them.
inline constexpr std::size_t kMaxNamespacesInScope = 64;

// The refusal that libxml2's reading gives the bytes for a start tag with
// more than kMaxAttributesPerElement attributes or namespace declarations,
// before it parses them; nothing when there is none.
std::optional<std::string> find_start_tag_flood(std::string_view bytes);

// Whether libxml2's reading mends the bytes and reads the mended document in
// their place: a bare "&", an HTML entity, a control character.
bool needs_repair(std::string_view bytes);

// Parses untrusted bytes into the handler's events. A plain well-formed UTF-8
// document is read in one pass of our own; any other goes to libxml2, with
// the same events. Nothing is loaded from files or the network, a document
// that declares entities is refused, and common breakages (a bare "&", an
// HTML entity, a control character, a missing end tag) are repaired where
// possible, in a second parse that a well-formed document never pays for.
// The character encoding is the one the document declares or its byte-order
// mark shows. Writes nothing to standard error; a document with no root
// element fails with one short message.
Outcome<XmlParseResult> parse_untrusted_xml(std::string_view bytes, XmlHandler& handler);

// The same parse by libxml2 alone, whatever the document: the reference that
// the one-pass reading is held to.
Outcome<XmlParseResult> parse_untrusted_xml_with_libxml2(std::string_view bytes, XmlHandler& handler);

}  // namespace lumenor
