#include "worker/xml_document.h"

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "text/utf8.h"

namespace lumenor {
namespace {

// Recovery for broken feeds; NOCDATA and COMPACT make text simpler and
// cheaper to read. Deliberately absent: NOENT (entity expansion), DTDLOAD,
// DTDVALID, XINCLUDE and HUGE (which lifts the size and depth limits).
constexpr int kParseOptions = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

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
};

ParseReport* report_of(void* context) {
  return static_cast<ParseReport*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void record_error(void* context, xmlErrorPtr error) {
  ParseReport* report = report_of(context);
  if (report == nullptr || error == nullptr) return;
  if (error->level < XML_ERR_ERROR && error->code != XML_WAR_UNDECLARED_ENTITY) return;
  report->had_error = true;
  if (error->code == XML_ERR_UNSUPPORTED_ENCODING) report->unsupported_encoding = true;
  if (!report->first_error.empty() || error->message == nullptr || error->level < XML_ERR_ERROR) return;
  std::string_view message = error->message;
  message = message.substr(0, message.find('\n'));
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  report->first_error = message;
  make_valid_utf8(report->first_error);
}

// Any entity declaration ends the parse at once, before an entity can be
// expanded.
void refuse_entity_declaration(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  if (ParseReport* report = report_of(context)) report->declares_entities = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

void refuse_unparsed_entity_declaration(void* context, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  refuse_entity_declaration(context, nullptr, 0, nullptr, nullptr, nullptr);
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

struct Attempt {
  XmlDocument document;
  ParseReport report;
  bool has_root() const { return document && xmlDocGetRootElement(document.get()) != nullptr; }
};

Attempt parse_once(std::string_view bytes, const char* encoding, int extra_options = 0) {
  Attempt attempt;
  ParserContext context(xmlNewParserCtxt());
  if (!context || context->sax == nullptr) {
    attempt.report.first_error = "out of memory";
    return attempt;
  }
  context->_private = &attempt.report;
  context->sax->serror = record_error;
  context->sax->entityDecl = refuse_entity_declaration;
  context->sax->unparsedEntityDecl = refuse_unparsed_entity_declaration;
  attempt.document.reset(
      xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding,
                        kParseOptions | extra_options));
  return attempt;
}

// ---- Repair of common breakages before a second parse ----

bool is_forbidden_control(char c) {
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

// Appends a complete reference; returns whether it had to be rewritten. An
// HTML entity becomes its character reference and any other undeclared name is
// escaped, so that its text survives.
bool append_reference(std::string& out, std::string_view reference) {
  const std::string_view name = reference.substr(1, reference.size() - 2);
  if (name.front() == '#' || is_predefined_entity(name)) {
    out += reference;
    return false;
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

// Escapes bare ampersands, turns HTML entities into character references and
// drops control characters XML forbids; nothing when no change was needed.
std::optional<std::string> repair_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 16);
  bool changed = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '<') {
      const std::size_t end = verbatim_section_end(text, pos);
      if (end != std::string_view::npos) {
        for (; pos < end; ++pos) {
          if (is_forbidden_control(text[pos])) {
            changed = true;
          } else {
            out += text[pos];
          }
        }
        continue;
      }
    } else if (c == '&') {
      const std::size_t length = reference_length(text, pos);
      if (length == 0) {
        out += "&amp;";
        changed = true;
      } else {
        changed |= append_reference(out, text.substr(pos, length));
        pos += length - 1;
      }
      ++pos;
      continue;
    } else if (is_forbidden_control(c)) {
      changed = true;
      ++pos;
      continue;
    }
    out += c;
    ++pos;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

Outcome<XmlDocument> parse_untrusted_xml(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Failure::of("document too large");
  prepare_libxml2();

  const char* encoding = undeclared_utf16(bytes);
  Attempt attempt = parse_once(bytes, encoding);
  // A declared encoding that no converter knows is ignored: the text is read
  // as UTF-8.
  int extra_options = 0;
  if (!attempt.has_root() && attempt.report.unsupported_encoding && encoding == nullptr) {
    extra_options = XML_PARSE_IGNORE_ENC;
    Attempt as_utf8 = parse_once(bytes, encoding, extra_options);
    if (as_utf8.has_root() || as_utf8.report.declares_entities) attempt = std::move(as_utf8);
  }
  if (attempt.report.declares_entities) return Failure::of("entity declarations are not allowed");
  if (attempt.report.had_error && is_ascii_compatible(bytes)) {
    if (auto repaired = repair_markup(bytes)) {
      Attempt second = parse_once(*repaired, encoding, extra_options);
      if (second.has_root() && !second.report.declares_entities) attempt = std::move(second);
    }
  }
  if (!attempt.has_root()) {
    const std::string& cause = attempt.report.first_error;
    return Failure::of("XML parse error: " + (cause.empty() ? std::string("no root element") : cause));
  }
  // Declarations are refused while parsing; this guards any other way in.
  const xmlDoc* document = attempt.document.get();
  if (document->intSubset != nullptr && document->intSubset->entities != nullptr) {
    return Failure::of("entity declarations are not allowed");
  }
  return std::move(attempt.document);
}

}  // namespace lumenor
