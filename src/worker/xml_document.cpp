#include "worker/xml_document.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/xmlerror.h>

#include "text/text_case.h"
#include "text/utf8.h"
#include "worker/xml_plain_reader.h"

namespace lumenor {
namespace {

// Recovery for broken feeds; NOCDATA hands CDATA sections over as text.
// Deliberately absent: NOENT (entity expansion), DTDLOAD, DTDVALID, XINCLUDE
// and HUGE (which lifts the size and depth limits).
constexpr int kParseOptions = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOCDATA;
constexpr std::size_t kMaxNameInMessage = 40;

struct ParserContextFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextFree>;

// What one parse reported through the context's handlers.
struct ParseReport {
  std::string first_error;
  bool had_error = false;
  bool unsupported_encoding = false;
  bool declares_entities = false;
  bool root_seen = false;
  bool well_formed = false;
  std::size_t attribute_declarations = 0;
  bool attribute_flood = false;
  std::string namespace_flood;  // the element whose start passed the bound
};

// The handler and the report of the parse in progress.
struct ParseState {
  XmlHandler& handler;
  ParseReport report;
  std::vector<XmlAttribute> attributes;  // of the start tag in hand, reused
  // The bytes libxml2 reads, when they are at hand whole.
  std::string_view original;
};

ParseState& state_of(void* context) { return *static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(context)->_private); }

void record_error(void* context, xmlErrorPtr error) {
  if (error == nullptr) return;
  ParseReport& report = state_of(context).report;
  if (error->level < XML_ERR_ERROR && error->code != XML_WAR_UNDECLARED_ENTITY) return;
  report.had_error = true;
  if (error->code == XML_ERR_UNSUPPORTED_ENCODING) report.unsupported_encoding = true;
  if (!report.first_error.empty() || error->message == nullptr || error->level < XML_ERR_ERROR) return;
  std::string_view message = error->message;
  message = message.substr(0, message.find('\n'));
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  report.first_error = message;
  make_valid_utf8(report.first_error);
}

// Any entity declaration ends the parse at once, before an entity can be
// expanded.
void refuse_entity_declaration(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  state_of(context).report.declares_entities = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

void refuse_unparsed_entity_declaration(void* context, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  refuse_entity_declaration(context, nullptr, 0, nullptr, nullptr, nullptr);
}

// Declared attribute defaults are added to every matching start tag; a flood
// of them ends the parse like a flood in a start tag.
void count_attribute_declaration(void* context, const xmlChar*, const xmlChar*, int, int, const xmlChar*,
                                 xmlEnumerationPtr values) {
  xmlFreeEnumeration(values);
  ParseReport& report = state_of(context).report;
  if (++report.attribute_declarations > kMaxAttributesPerElement) {
    report.attribute_flood = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
  }
}

// Defaults declared for attributes would be added to every start tag of
// their element, each checked against every attribute written there; feeds
// need none, so they are forgotten once the document type is read.
void forget_attribute_defaults(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  const auto parser = static_cast<xmlParserCtxtPtr>(context);
  if (parser->attsDefault == nullptr) return;
  xmlHashFree(parser->attsDefault, xmlHashDefaultDeallocator);
  parser->attsDefault = nullptr;
}

void start_element(void* context, const xmlChar* local_name, const xmlChar* prefix, const xmlChar* namespace_uri, int,
                   const xmlChar**, int attribute_count, int, const xmlChar** attributes) {
  ParseState& state = state_of(context);
  // The parser looks every name up among the namespaces in scope, one by one.
  const auto parser = static_cast<xmlParserCtxtPtr>(context);
  if (static_cast<std::size_t>(parser->nsNr / 2) > kMaxNamespacesInScope) {
    state.report.namespace_flood = std::string(view_of(local_name));
    xmlStopParser(parser);
    return;
  }
  // Five pointers an attribute: local name, prefix, namespace, value start and end.
  state.attributes.resize(static_cast<std::size_t>(attribute_count));
  for (std::size_t i = 0; i < state.attributes.size(); ++i) {
    const xmlChar* const* fields = attributes + 5 * i;
    const auto* value = reinterpret_cast<const char*>(fields[3]);
    state.attributes[i] = {view_of(fields[0]), view_of(fields[1]), view_of(fields[2]),
                           std::string_view(value, static_cast<std::size_t>(fields[4] - fields[3]))};
  }
  state.report.root_seen = true;
  // The parser stands at the end of the start tag. Where it reads the bytes
  // unconverted, its place in them shows all that follows; otherwise only the
  // input it has read so far does.
  const xmlParserInputPtr input = static_cast<xmlParserCtxtPtr>(context)->input;
  std::string_view ahead;
  if (input != nullptr && input->cur != nullptr && input->base != nullptr) {
    const std::size_t at = input->consumed + static_cast<std::size_t>(input->cur - input->base);
    if (!state.original.empty() && input->buf != nullptr && input->buf->encoder == nullptr &&
        at <= state.original.size()) {
      ahead = state.original.substr(at);
    } else if (input->end > input->cur) {
      ahead = std::string_view(reinterpret_cast<const char*>(input->cur),
                               static_cast<std::size_t>(input->end - input->cur));
    }
  }
  state.handler.start_element(
      XmlElement(view_of(local_name), view_of(prefix), view_of(namespace_uri), state.attributes, ahead));
  if (state.handler.done()) xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

void end_element(void* context, const xmlChar*, const xmlChar*, const xmlChar*) { state_of(context).handler.end_element(); }

void characters(void* context, const xmlChar* text, int length) {
  state_of(context).handler.take_text(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
}

void reference(void* context, const xmlChar* name) { state_of(context).handler.unresolved_entity(view_of(name)); }

// Only what the handler needs: no tree, no DTD, no external entity.
xmlSAXHandler streaming_handler() {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.getEntity = xmlSAX2GetEntity;
  sax.entityDecl = refuse_entity_declaration;
  sax.unparsedEntityDecl = refuse_unparsed_entity_declaration;
  sax.attributeDecl = count_attribute_declaration;
  sax.externalSubset = forget_attribute_defaults;
  sax.startElementNs = start_element;
  sax.endElementNs = end_element;
  sax.characters = characters;
  sax.ignorableWhitespace = characters;
  sax.cdataBlock = characters;
  sax.reference = reference;
  sax.serror = record_error;
  return sax;
}

xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void ignore_generic_error(void*, const char*, ...) {}
void ignore_structured_error(void*, xmlErrorPtr) {}

// libxml2's error handlers are per thread; the entity loader is global.
void prepare_libxml2() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuse_external_entity);
    xmlThrDefSetGenericErrorFunc(nullptr, ignore_generic_error);
    xmlThrDefSetStructuredErrorFunc(nullptr, ignore_structured_error);
  });
  thread_local bool silenced = false;
  if (!silenced) {
    xmlSetGenericErrorFunc(nullptr, ignore_generic_error);
    xmlSetStructuredErrorFunc(nullptr, ignore_structured_error);
    silenced = true;
  }
}

// UTF-16 with neither byte-order mark nor declaration still shows in its
// first bytes, "<" then a character, each with a zero byte.
const char* undeclared_utf16(std::string_view bytes) {
  if (bytes.size() < 4) return nullptr;
  if (bytes[0] == '<' && bytes[1] == '\0' && bytes[2] != '\0' && bytes[3] == '\0') return "UTF-16LE";
  if (bytes[0] == '\0' && bytes[1] == '<' && bytes[2] == '\0' && bytes[3] != '\0') return "UTF-16BE";
  return nullptr;
}

// ---- Repair of common breakages before a second parse ----

constexpr bool is_forbidden_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_predefined_entity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// The multi-byte encodings the repair cannot scan byte by byte.
bool is_ascii_compatible(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) return false;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
    if (bytes[i] == '\0') return false;
  }
  return true;
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_byte(char c) { return is_name_char(c) || static_cast<unsigned char>(c) >= 0x80; }

// Whether the start tag at text[pos] == '<' is whole: a name, then only
// name="value" pairs up to its '>'. Each look ends at the next '<', so that
// the repair stays linear.
bool is_whole_start_tag(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < text.size() && is_name_byte(text[i])) ++i;
  while (i < text.size()) {
    const std::size_t blank_start = i;
    while (i < text.size() && is_tag_space(text[i])) ++i;
    if (i < text.size() && text[i] == '>') return true;
    if (i + 1 < text.size() && text[i] == '/' && text[i + 1] == '>') return true;
    if (i == blank_start || i == text.size() || !(is_name_start(text[i]) || static_cast<unsigned char>(text[i]) >= 0x80)) {
      return false;
    }
    while (i < text.size() && is_name_byte(text[i])) ++i;
    while (i < text.size() && is_tag_space(text[i])) ++i;
    if (i == text.size() || text[i] != '=') return false;
    ++i;
    while (i < text.size() && is_tag_space(text[i])) ++i;
    if (i == text.size() || (text[i] != '"' && text[i] != '\'')) return false;
    const char quote = text[i++];
    while (i < text.size() && text[i] != quote && text[i] != '<') ++i;
    if (i == text.size() || text[i] != quote) return false;
    ++i;
  }
  return false;
}

// Whether the '<' at text[pos] opens markup: an end tag, a declaration, an
// instruction or a whole start tag (a name may begin outside ASCII).
bool opens_markup(std::string_view text, std::size_t pos) {
  const char next = text[pos + 1];
  if (next == '/' || next == '!' || next == '?') return true;
  if (!is_name_start(next) && static_cast<unsigned char>(next) < 0x80) return false;
  return is_whole_start_tag(text, pos);
}

// Length of a syntactically complete reference at text[pos] ("&name;",
// "&#123;" or "&#x1F;"), or 0.
std::size_t reference_length(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  if (end < text.size() && text[end] == '#') {
    ++end;
    const bool hex = end < text.size() && (text[end] == 'x' || text[end] == 'X');
    if (hex) ++end;
    const std::size_t digits = end;
    while (end < text.size() && (hex ? is_hex_digit(text[end]) : (text[end] >= '0' && text[end] <= '9'))) ++end;
    if (end == digits) return 0;
  } else {
    if (end >= text.size() || !is_name_start(text[end])) return 0;
    while (end < text.size() && is_name_char(text[end])) ++end;
  }
  return end < text.size() && text[end] == ';' ? end + 1 - pos : 0;
}

// Whether a complete reference must be rewritten: XML writes hexadecimal
// references with a lower-case x only, and knows no HTML entity.
bool reference_needs_repair(std::string_view reference) {
  const std::string_view name = reference.substr(1, reference.size() - 2);
  return name.starts_with("#X") || (name.front() != '#' && !is_predefined_entity(name));
}

// Appends a complete reference; returns whether it had to be rewritten. An
// HTML entity becomes its character reference and any other undeclared name is
// escaped, so that its text survives.
bool append_reference(std::string& out, std::string_view reference) {
  if (!reference_needs_repair(reference)) {
    out += reference;
    return false;
  }
  const std::string_view name = reference.substr(1, reference.size() - 2);
  if (name.starts_with("#X")) {
    out += "&#x";
    out += reference.substr(3);
    return true;
  }
  const std::string name_text(name);
  if (const htmlEntityDesc* entity = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name_text.c_str()))) {
    out += "&#" + std::to_string(entity->value) + ";";
  } else {
    out += "&amp;";
    out += reference.substr(1);
  }
  return true;
}

// End of the markup section starting at text[pos] that must be copied as it
// is (comment, CDATA, processing instruction, DOCTYPE), or npos.
std::size_t verbatim_section_end(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || (text[pos + 1] != '!' && text[pos + 1] != '?')) return std::string_view::npos;
  const auto end_of = [&](std::string_view opener, std::string_view closer) {
    const std::size_t close = text.find(closer, pos + opener.size());
    return close == std::string_view::npos ? text.size() : close + closer.size();
  };
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("<!--")) return end_of("<!--", "-->");
  if (rest.starts_with("<![CDATA[")) return end_of("<![CDATA[", "]]>");
  if (rest.starts_with("<?")) return end_of("<?", "?>");
  if (rest.starts_with("<!DOCTYPE")) {
    int depth = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
      if (text[i] == '[') ++depth;
      if (text[i] == ']') --depth;
      if (text[i] == '>' && depth <= 0) return i + 1;
    }
    return text.size();
  }
  return std::string_view::npos;
}

// Escapes bare ampersands and a '<' that opens nothing, turns HTML entities
// into character references and drops control characters XML forbids, a piece at a time: the repaired
// document is never held whole.
class MarkupRepair {
 public:
  explicit MarkupRepair(std::string_view text) : text_(text) {}

  // Appends the next piece of the repaired document; false at its end.
  bool next(std::string& out) {
    if (pos_ >= text_.size()) return false;
    const std::size_t piece_end = std::min(text_.size(), pos_ + kPieceBytes);
    while (pos_ < piece_end) step(out, piece_end);
    keep(out);
    return true;
  }

  // Whether any piece so far differed from the input.
  bool changed() const { return changed_; }

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

  // Bytes that may need a change outside the sections copied as they are.
  static constexpr std::array<bool, 256> kMayChange = [] {
    std::array<bool, 256> set{};
    for (unsigned c = 0; c < 256; ++c) set[c] = c == '<' || c == '&' || is_forbidden_control(static_cast<char>(c));
    return set;
  }();

  // Appends the input passed over unchanged since the last change: runs are
  // copied at once, not each on its own.
  void keep(std::string& out) {
    out.append(text_, kept_from_, pos_ - kept_from_);
    kept_from_ = pos_;
  }

  // Writes `replacement` for the next `length` bytes of input.
  void replace(std::string& out, std::size_t length, std::string_view replacement) {
    keep(out);
    out += replacement;
    pos_ += length;
    kept_from_ = pos_;
    changed_ = true;
  }

  void step(std::string& out, std::size_t piece_end) {
    if (pos_ < verbatim_end_) {
      const std::size_t end = std::min(verbatim_end_, piece_end);
      while (pos_ < end) {
        while (pos_ < end && !is_forbidden_control(text_[pos_])) ++pos_;
        if (pos_ < end) replace(out, 1, {});
      }
      return;
    }
    const char c = text_[pos_];
    if (c == '<') {
      const std::size_t end = verbatim_section_end(text_, pos_);
      if (end != std::string_view::npos) {
        verbatim_end_ = end;
        return;
      }
      // A '<' that opens no markup ("p<0.001", "n < 2", "n<k and") is text.
      if (pos_ + 1 < text_.size() && !opens_markup(text_, pos_)) {
        replace(out, 1, "&lt;");
        return;
      }
    } else if (c == '&') {
      const std::size_t length = reference_length(text_, pos_);
      if (length == 0) {
        replace(out, 1, "&amp;");
      } else if (const std::string_view reference = text_.substr(pos_, length); reference_needs_repair(reference)) {
        keep(out);
        append_reference(out, reference);
        pos_ += length;
        kept_from_ = pos_;
        changed_ = true;
      } else {
        pos_ += length;
      }
      return;
    } else if (is_forbidden_control(c)) {
      replace(out, 1, {});
      return;
    }
    // A run up to the next byte that may need a change.
    pos_ = run_end(pos_ + 1, piece_end);
  }

  // The first position from `pos` to `end` whose byte may need a change, or
  // end; sixteen bytes at a time where the processor allows.
  std::size_t run_end(std::size_t pos, std::size_t end) const {
#if defined(__SSE2__)
    const __m128i less_than = _mm_set1_epi8('<');
    const __m128i ampersand = _mm_set1_epi8('&');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (end - pos >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + pos));
      // Unsigned: a byte is at most 0x1F when the smaller of it and 0x1F is itself.
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
      const __m128i allowed =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, line_feed)),
                       _mm_cmpeq_epi8(bytes, carriage_return));
      const __m128i markup = _mm_or_si128(_mm_cmpeq_epi8(bytes, less_than), _mm_cmpeq_epi8(bytes, ampersand));
      const int found = _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(allowed, control), markup));
      if (found != 0) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
      pos += 16;
    }
#endif
    while (pos < end && !kMayChange[static_cast<unsigned char>(text_[pos])]) ++pos;
    return pos;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t kept_from_ = 0;     // start of the input passed over unchanged, not yet appended
  std::size_t verbatim_end_ = 0;  // end of the section being copied as it is
  bool changed_ = false;
};


// The repaired document, as libxml2 reads its input.
struct RepairedInput {
  MarkupRepair repair;
  std::string piece;
  std::size_t offset = 0;  // into piece
};

int read_repaired(void* context, char* buffer, int length) {
  auto& input = *static_cast<RepairedInput*>(context);
  if (input.offset == input.piece.size()) {
    input.piece.clear();
    input.offset = 0;
    if (!input.repair.next(input.piece)) return 0;
  }
  const std::size_t count = std::min(static_cast<std::size_t>(length), input.piece.size() - input.offset);
  std::memcpy(buffer, input.piece.data() + input.offset, count);
  input.offset += count;
  return static_cast<int>(count);
}

// Whether libxml2 reads the bytes as UTF-8, as they are: no byte-order mark
// or first characters of a wider encoding, and no other encoding declared.
bool read_unconverted(std::string_view bytes, const char* encoding) {
  if (encoding != nullptr || !is_ascii_compatible(bytes)) return false;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!bytes.starts_with("<?xml")) return !bytes.starts_with("\x4C\x6F\xA7\x94");  // "<?xm" in EBCDIC
  constexpr std::size_t kLongestDeclaration = 1024;  // past that, it may declare anything
  const std::size_t end = bytes.substr(0, kLongestDeclaration).find("?>");
  if (end == std::string_view::npos) return false;
  const std::string_view declaration = bytes.substr(0, end);
  const std::size_t name = declaration.find("encoding");
  if (name == std::string_view::npos) return true;
  const std::size_t quote = declaration.find_first_of("\"'", name);
  if (quote == std::string_view::npos) return false;
  const std::size_t close = declaration.find(declaration[quote], quote + 1);
  if (close == std::string_view::npos) return false;
  const std::string_view value = declaration.substr(quote + 1, close - quote - 1);
  return equals_ignoring_ascii_case(value, "utf-8") || equals_ignoring_ascii_case(value, "utf8");
}

// The document as libxml2 reads its input, a little at a time, for one in
// another encoding: given it whole in memory, libxml2 would copy it and
// convert the copy at once into a third.
struct MemoryInput {
  std::string_view bytes;
  std::size_t offset = 0;
};

int read_memory(void* context, char* buffer, int length) {
  auto& input = *static_cast<MemoryInput*>(context);
  const std::size_t count = std::min(static_cast<std::size_t>(length), input.bytes.size() - input.offset);
  std::memcpy(buffer, input.bytes.data() + input.offset, count);
  input.offset += count;
  return static_cast<int>(count);
}

// What libxml2 is given: the bytes, whole or a little at a time, or the
// repair of them as a stream.
enum class Input : std::uint8_t { kBytes, kBytesAsStream, kRepairStream };

// One parse of the bytes, or of their repair.
ParseReport parse_once(std::string_view bytes, const char* encoding, int extra_options, XmlHandler& handler,
                       Input given = Input::kBytes) {
  handler.restart();
  ParseState state{handler, {}, {}, {}};
  ParserContext context(xmlNewParserCtxt());
  if (!context || context->sax == nullptr) {
    state.report.first_error = "out of memory";
    return state.report;
  }
  *context->sax = streaming_handler();
  context->_private = &state;
  xmlDocPtr document = nullptr;
  if (given == Input::kRepairStream) {
    RepairedInput input{MarkupRepair(bytes), {}, 0};
    document = xmlCtxtReadIO(context.get(), read_repaired, nullptr, &input, nullptr, encoding,
                             kParseOptions | extra_options);
  } else if (given == Input::kBytes &&
             (read_unconverted(bytes, encoding) || (extra_options & XML_PARSE_IGNORE_ENC) != 0)) {
    // A copy of the document is all libxml2 adds, and it reads fastest so.
    state.original = bytes;
    document = xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding,
                                 kParseOptions | extra_options);
  } else {
    state.original = bytes;
    MemoryInput input{bytes};
    document = xmlCtxtReadIO(context.get(), read_memory, nullptr, &input, nullptr, encoding, kParseOptions | extra_options);
  }
  xmlFreeDoc(document);  // none is built; this guards any other way in
  state.report.well_formed = context->wellFormed != 0;
  return state.report;
}

// ---- Start tags with too many attributes ----

// A table of the bytes in `members`, for scans that test every byte.
constexpr std::array<bool, 256> byte_set(std::string_view members) {
  std::array<bool, 256> set{};
  for (const char c : members) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr std::array<bool, 256> kEndsTagName = byte_set(" \t\n\r>/<");
constexpr std::array<bool, 256> kEndsAttributeName = byte_set(" \t\n\r><=/");

// The first position from `pos` on whose byte is in `ends`, or the end.
std::size_t scan_until(std::string_view text, std::size_t pos, const std::array<bool, 256>& ends) {
  while (pos < text.size() && !ends[static_cast<unsigned char>(text[pos])]) ++pos;
  return pos;
}

constexpr std::array<bool, 256> kMayNeedRepair = [] {
  std::array<bool, 256> set = byte_set("<&");
  for (unsigned c = 0; c < 0x20; ++c) set[c] = is_forbidden_control(static_cast<char>(c));
  return set;
}();

// Whether MarkupRepair would change the text, found by reading it as the
// repair does, without writing anything.
bool repair_changes(std::string_view text) {
  std::size_t pos = 0;
  for (;;) {
    pos = scan_until(text, pos, kMayNeedRepair);
    if (pos == text.size()) return false;
    if (text[pos] == '&') {
      const std::size_t length = reference_length(text, pos);
      if (length == 0 || reference_needs_repair(text.substr(pos, length))) return true;
      pos += length;
    } else if (text[pos] == '<') {
      const std::size_t end = verbatim_section_end(text, pos);
      if (end == std::string_view::npos) {
        if (pos + 1 < text.size() && !opens_markup(text, pos)) return true;
        ++pos;
        continue;
      }
      if (std::any_of(text.begin() + static_cast<std::ptrdiff_t>(pos), text.begin() + static_cast<std::ptrdiff_t>(end),
                      is_forbidden_control)) {
        return true;
      }
      pos = end;
    } else {
      return true;  // a control character
    }
  }
}

// Names with at most kMaxNameInMessage bytes, cut at a whole character.
std::string shortened(std::string_view name) {
  if (name.size() <= kMaxNameInMessage) return std::string(name);
  std::size_t cut = kMaxNameInMessage;
  while (cut > 0 && is_utf8_continuation(name[cut])) --cut;
  std::string text(name.substr(0, cut));
  make_valid_utf8(text);
  return text + "...";
}

// A name that declares a namespace, once the repair has dropped the control
// characters in it.
bool is_namespace_declaration(std::string_view name) {
  const auto declares = [](std::string_view text) {
    return text.starts_with("xmlns") && (text.size() == 5 || text[5] == ':');
  };
  if (declares(name)) return true;
  if (std::ranges::none_of(name, is_forbidden_control)) return false;
  std::string joined;
  for (const char c : name) {
    if (!is_forbidden_control(c)) joined += c;
  }
  return declares(joined);
}

// Counts the attributes and namespace declarations of the start tag whose
// name begins at text[pos]; pos ends after the tag. A message when either
// count passes the bound. A quoted value ends at a "<" too, where libxml2
// gives up on the tag and reads on.
std::optional<std::string> check_start_tag(std::string_view text, std::size_t& pos) {
  const std::size_t name_start = pos;
  pos = scan_until(text, pos, kEndsTagName);
  const std::string_view name = text.substr(name_start, pos - name_start);
  std::size_t attributes = 0;
  std::size_t declarations = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '>' || c == '<') return std::nullopt;
    if (is_tag_space(c) || c == '/') {
      ++pos;
      continue;
    }
    const std::size_t attribute_start = pos;
    pos = scan_until(text, pos, kEndsAttributeName);
    const std::string_view attribute = text.substr(attribute_start, pos - attribute_start);
    // libxml2 reads no further attributes after a word without "=" and a
    // quoted value: "p<a) and a long sentence" is text, not a flood.
    while (pos < text.size() && is_tag_space(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '=') return std::nullopt;
    ++pos;
    while (pos < text.size() && is_tag_space(text[pos])) ++pos;
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
    const bool declaration = is_namespace_declaration(attribute);
    if (++(declaration ? declarations : attributes) > kMaxAttributesPerElement) {
      return "XML parse error: element <" + shortened(name) + "> has more than " +
             std::to_string(kMaxAttributesPerElement) + (declaration ? " namespace declarations" : " attributes");
    }
    const char quote = text[pos++];
    while (pos < text.size() && text[pos] != quote && text[pos] != '<') ++pos;
    if (pos < text.size() && text[pos] == quote) ++pos;
  }
  return std::nullopt;
}

// Where the next `closer` begins from a position on, remembered so that
// many sections that never close cost one search, not one each.
class CloserSearch {
 public:
  CloserSearch(std::string_view text, std::string_view closer) : text_(text), closer_(closer) {}
  std::size_t from(std::size_t pos) {
    if (found_ == kUnsearched || (found_ != std::string_view::npos && found_ < pos)) found_ = text_.find(closer_, pos);
    return found_;
  }

 private:
  static constexpr std::size_t kUnsearched = std::string_view::npos - 1;
  std::string_view text_;
  std::string_view closer_;
  std::size_t found_ = kUnsearched;
};

// Far below libxml2's own limit for a comment or a section (10 MB), past
// which it gives up on one and reads on.
constexpr std::size_t kMaxSectionSkipped = 9'000'000;

// The first byte from `pos` to `end` at which libxml2 gives up on a comment,
// section or instruction and reads on as content: a control character, a
// surrogate or U+FFFE and U+FFFF in UTF-8.
std::size_t refused_in_section(std::string_view text, std::size_t pos, std::size_t end) {
  for (; pos < end; ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte != 0xED && byte != 0xEF) continue;
    if (is_forbidden_control(text[pos])) return pos;
    const auto next = [&](std::size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0; };
    if (byte == 0xED && next(1) >= 0xA0) return pos;
    if (byte == 0xEF && next(1) == 0xBF && next(2) >= 0xBE) return pos;
  }
  return end;
}

bool is_name_start_byte(char c) { return is_name_start(c) || static_cast<unsigned char>(c) >= 0x80; }

// The comments, CDATA sections and processing instructions libxml2 reads
// past whole, and where each ends for it.
class SectionSkip {
 public:
  explicit SectionSkip(std::string_view text)
      : text_(text), comment_(text, "-->"), cdata_(text, "]]>"), instruction_(text, "?>") {}

  // Where libxml2 reads on after the section at text[pos], or npos when none
  // begins there.
  std::size_t end_of(std::size_t pos) {
    const std::string_view rest = text_.substr(pos);
    CloserSearch* closer = nullptr;
    std::size_t body = pos;
    if (rest.starts_with("<!--")) {
      closer = &comment_;
      body += 4;
    } else if (rest.starts_with("<![CDATA[")) {
      closer = &cdata_;
      body += 9;
    } else if (rest.starts_with("<?") && rest.size() > 2 && is_name_start_byte(rest[2])) {
      closer = &instruction_;
      body += 2;
    } else {
      return std::string_view::npos;
    }
    const std::size_t close = closer->from(body);
    const std::size_t end = close == std::string_view::npos ? text_.size() : close;
    const std::size_t refused = refused_in_section(text_, body, std::min(end, pos + kMaxSectionSkipped));
    return refused == end ? std::min(text_.size(), end + 2) : refused;
  }

 private:
  std::string_view text_;
  CloserSearch comment_;
  CloserSearch cdata_;
  CloserSearch instruction_;
};

// libxml2 checks a start tag's attributes and namespace declarations for
// duplicates in time quadratic in their number; a flood is refused first.
// Every "<" that libxml2 could read as a start tag is checked: comments,
// sections and instructions are skipped only as far as libxml2 reads them
// as such, and the document type is read as markup.
std::optional<std::string> find_attribute_flood(std::string_view text) {
  SectionSkip sections(text);
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::size_t end = sections.end_of(pos);
    if (end != std::string_view::npos) {
      pos = end;
      continue;
    }
    ++pos;
    if (pos == text.size() || !is_name_start_byte(text[pos])) continue;
    if (auto message = check_start_tag(text, pos)) return message;
  }
  return std::nullopt;
}

// A wide document (UTF-16 or UCS-4, by its byte-order mark or its first
// character) as one byte a character: an ASCII character as itself, any
// other as 'x', so that no character outside ASCII reads as markup.
std::string narrowed(std::string_view bytes) {
  std::size_t width = 2;
  bool big_endian = false;
  if (bytes.starts_with(std::string_view("\xFE\xFF", 2)) || bytes.starts_with(std::string_view("\xFF\xFE", 2))) {
    big_endian = bytes[0] == '\xFE';
    bytes.remove_prefix(2);
  } else if (bytes.starts_with(std::string_view("\0\0\0<", 4)) || bytes.starts_with(std::string_view("<\0\0\0", 4))) {
    width = 4;
    big_endian = bytes[0] == '\0';
  } else {
    big_endian = bytes[0] == '\0';
  }
  std::string narrow;
  narrow.reserve(bytes.size() / width);
  for (std::size_t i = 0; i + width <= bytes.size(); i += width) {
    std::uint32_t unit = 0;
    for (std::size_t j = 0; j < width; ++j) {
      const auto byte = static_cast<unsigned char>(bytes[i + (big_endian ? j : width - 1 - j)]);
      unit = unit << 8 | byte;
    }
    narrow += unit < 0x80 ? static_cast<char>(unit) : 'x';
  }
  return narrow;
}

std::optional<std::string> find_attribute_flood_in(std::string_view bytes) {
  if (is_ascii_compatible(bytes)) return find_attribute_flood(bytes);
  return find_attribute_flood(narrowed(bytes));
}

// The refusal a parse ended with, if any.
std::optional<std::string> refusal_of(const ParseReport& report) {
  if (report.declares_entities) return "entity declarations are not allowed";
  if (report.attribute_flood) {
    return "XML parse error: more than " + std::to_string(kMaxAttributesPerElement) + " attribute declarations";
  }
  if (!report.namespace_flood.empty()) {
    return "XML parse error: element <" + shortened(report.namespace_flood) + "> has more than " +
           std::to_string(kMaxNamespacesInScope) + " namespace declarations in scope";
  }
  return std::nullopt;
}

// A reading of the document, or of its repair, and how it was read.
struct Reading {
  ParseReport report;
  bool read_again = false;
};

// A declared encoding that no converter knows is ignored: the text is then
// read again as UTF-8.
Reading read_declared_or_utf8(std::string_view bytes, const char* encoding, XmlHandler& handler, Input given) {
  Reading reading{parse_once(bytes, encoding, 0, handler, given)};
  if (!reading.report.root_seen && reading.report.unsupported_encoding && encoding == nullptr) {
    reading.read_again = true;
    ParseReport as_utf8 = parse_once(bytes, encoding, XML_PARSE_IGNORE_ENC, handler, given);
    if (as_utf8.root_seen || as_utf8.declares_entities) {
      reading.report = std::move(as_utf8);
    }
  }
  return reading;
}

// The repair of a document, found when first asked: whether it changes
// anything, and the repaired document whole, unless the repair would make it
// much larger (an "&" is written out as five bytes), which is then read as a
// stream.
class DocumentRepair {
 public:
  explicit DocumentRepair(std::string_view bytes) : bytes_(bytes) {}

  bool changes() {
    if (!changes_) changes_ = needs_repair(bytes_);
    return *changes_;
  }

  // The repair whole when it changes anything, made without a search for a
  // change first: a repair that differs from the bytes is one.
  const std::string* whole_if_changed() {
    const std::string* repaired = whole();
    if (!changes_ && repaired != nullptr && *repaired != bytes_) changes_ = true;
    return changes() ? repaired : nullptr;
  }

  const std::string* whole() {
    if (!made_) {
      made_ = true;
      // Room for the most it may hold at once, so that it never moves: at
      // most five bytes a byte, and a piece past the bound.
      const std::size_t most = bytes_.size() + std::min(4 * bytes_.size(), kMostGrowth);
      std::string repaired;
      repaired.reserve(std::min(5 * bytes_.size(), most + kPieceSlack));
      MarkupRepair repair(bytes_);
      while (repair.next(repaired)) {
        if (repaired.size() > most) return nullptr;
      }
      whole_ = std::move(repaired);
    }
    return whole_ ? &*whole_ : nullptr;
  }

 private:
  static constexpr std::size_t kMostGrowth = std::size_t{16} << 20;
  static constexpr std::size_t kPieceSlack = std::size_t{1} << 20;  // more than a piece of the repair adds

  std::string_view bytes_;
  std::optional<bool> changes_;
  bool made_ = false;
  std::optional<std::string> whole_;
};

// libxml2's reading of a document, or of its repair where that changes it.
Outcome<XmlParseResult> read_with_libxml2(std::string_view bytes, XmlHandler& handler, DocumentRepair& repair) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Failure::of("document too large");
  // Whatever an earlier reading handed over is forgotten, refusals included.
  handler.restart();
  if (auto flood = find_start_tag_flood(bytes)) return Failure::of(std::move(*flood));
  prepare_libxml2();

  const char* encoding = undeclared_utf16(bytes);
  bool read_again = false;
  if (repair.changes()) {
    read_again = true;
    const std::string* whole = repair.whole();
    const Reading repaired = whole != nullptr ? read_declared_or_utf8(*whole, encoding, handler, Input::kBytesAsStream)
                                              : read_declared_or_utf8(bytes, encoding, handler, Input::kRepairStream);
    if (repaired.report.root_seen && !repaired.report.declares_entities) {
      if (auto refusal = refusal_of(repaired.report)) return Failure::of(std::move(*refusal));
      return XmlParseResult{repaired.report.well_formed, true};
    }
    // Otherwise the document as it is stands.
  }
  const Reading first = read_declared_or_utf8(bytes, encoding, handler, Input::kBytes);
  const ParseReport& report = first.report;
  if (auto refusal = refusal_of(report)) return Failure::of(std::move(*refusal));
  if (!report.root_seen) {
    const std::string& cause = report.first_error;
    return Failure::of("XML parse error: " + (cause.empty() ? std::string("no root element") : cause));
  }
  return XmlParseResult{report.well_formed, read_again || first.read_again};
}

}  // namespace

void append_attribute_text(std::string& out, std::string_view value, std::size_t limit) {
  constexpr std::string_view kAmpersand = "&#38;";
  for (;;) {
    const std::size_t found = value.find(kAmpersand);
    const std::string_view piece = value.substr(0, found);
    if (out.size() + piece.size() > limit) {
      std::size_t cut = limit > out.size() ? limit - out.size() : 0;
      while (cut > 0 && is_utf8_continuation(piece[cut])) --cut;
      out += piece.substr(0, cut);
      return;
    }
    out += piece;
    if (found == std::string_view::npos) return;
    if (out.size() < limit) out += '&';
    value.remove_prefix(found + kAmpersand.size());
  }
}

std::optional<std::string> find_start_tag_flood(std::string_view bytes) { return find_attribute_flood_in(bytes); }

bool needs_repair(std::string_view bytes) { return is_ascii_compatible(bytes) && repair_changes(bytes); }

Outcome<XmlParseResult> parse_untrusted_xml(std::string_view bytes, XmlHandler& handler) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Failure::of("document too large");
  handler.restart();
  // The common breakages (a bare "&", an HTML entity) mended, most documents
  // are plain again and read in one pass too, as libxml2 would read the
  // repair; a start tag flood is refused by libxml2's reading first.
  DocumentRepair repair(bytes);
  const auto repaired = [&](std::size_t reference) -> const std::string* {
    if (reference == std::string_view::npos) {
      return repair.changes() && !find_start_tag_flood(bytes) ? repair.whole() : nullptr;
    }
    // The reading took every byte before the reference, which holds no start
    // tag flood and ends in character data: a flood can only follow. The
    // reference is most often what the repair mends, so the repair is made
    // at once, without a search for a change first.
    const bool flood = is_ascii_compatible(bytes) ? find_attribute_flood(bytes.substr(reference)).has_value()
                                                  : find_start_tag_flood(bytes).has_value();
    if (flood) return nullptr;
    return repair.whole_if_changed();
  };
  switch (read_plain_xml_or_repaired(bytes, handler, repaired)) {
    case PlainReading::kRead:
      return XmlParseResult{true, false};
    case PlainReading::kReadRepaired:
      return XmlParseResult{true, true};
    case PlainReading::kGaveUp:
      break;
  }
  return read_with_libxml2(bytes, handler, repair);
}

Outcome<XmlParseResult> parse_untrusted_xml_with_libxml2(std::string_view bytes, XmlHandler& handler) {
  DocumentRepair repair(bytes);
  return read_with_libxml2(bytes, handler, repair);
}

}  // namespace lumenor
