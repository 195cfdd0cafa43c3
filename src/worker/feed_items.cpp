// Bounds on what one document may keep, and readable text from HTML titles.

#include <climits>

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include "text/utf8.h"
#include "worker/parsed_feed.h"
#include "worker/xml_document.h"

namespace lumenor {
namespace {

constexpr std::string_view kConfidencePrefix = "confidence:";
constexpr std::string_view kRefPrefix = "ref:";

std::size_t text_bytes_of(const ParsedItem& item) {
  std::size_t bytes = item.identity.size() + item.identity_link.size() + (item.title ? item.title->size() : 0) +
                      (item.summary ? item.summary->size() : 0);
  for (const auto* list : {&item.links, &item.authors, &item.categories}) {
    for (const std::string& text : *list) bytes += text.size();
  }
  return bytes;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct HtmlText {
  std::string text;
  int skipped_depth = 0;  // inside script or style
};

void html_start(void* context, const xmlChar* name, const xmlChar**) {
  auto* state = static_cast<HtmlText*>(static_cast<htmlParserCtxtPtr>(context)->_private);
  const std::string_view tag = view_of(name);
  if (tag == "script" || tag == "style") ++state->skipped_depth;
}

void html_end(void* context, const xmlChar* name) {
  auto* state = static_cast<HtmlText*>(static_cast<htmlParserCtxtPtr>(context)->_private);
  const std::string_view tag = view_of(name);
  if ((tag == "script" || tag == "style") && state->skipped_depth > 0) --state->skipped_depth;
}

void html_characters(void* context, const xmlChar* text, int length) {
  auto* state = static_cast<HtmlText*>(static_cast<htmlParserCtxtPtr>(context)->_private);
  if (state->skipped_depth == 0) state->text.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

void ignore_html_error(void*, xmlErrorPtr) {}

std::string collapsed_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char c : text) {
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

}  // namespace

void append_bounded(std::string& out, std::string_view text, std::size_t limit) {
  if (out.size() + text.size() <= limit) {
    out += text;
    return;
  }
  if (out.size() >= limit) return;
  std::size_t cut = limit - out.size();
  while (cut > 0 && is_utf8_continuation(text[cut])) --cut;
  out += text.substr(0, cut);
}

void add_bounded(std::vector<std::string>& list, std::string text) {
  if (list.size() < kMaxListLength) list.push_back(std::move(text));
}

void add_category(std::vector<std::string>& categories, std::string term) {
  if (categories.size() < kMaxListLength) {
    categories.push_back(std::move(term));
    return;
  }
  for (const std::string_view prefix : {kConfidencePrefix, kRefPrefix}) {
    if (!term.starts_with(prefix)) continue;
    for (auto it = categories.rbegin(); it != categories.rend(); ++it) {
      if (!it->starts_with(prefix)) continue;
      categories.erase(std::next(it).base());
      break;
    }
    if (categories.size() >= kMaxListLength) categories.erase(categories.begin());
    categories.push_back(std::move(term));
    return;
  }
}

bool ItemCollector::Rank::operator<(const Rank& other) const {
  if (date.has_value() != other.date.has_value()) return !date.has_value();
  if (date && *date != *other.date) return *date < *other.date;
  return position > other.position;
}

void ItemCollector::add(ParsedItem item, std::size_t position) {
  const std::size_t bytes = text_bytes_of(item);
  text_bytes_ += bytes;
  const bool within = in_order_.size() + 1 <= kMaxItemsPerDocument && text_bytes_ <= kMaxItemTextPerDocument;
  if (kept_.empty() && within) {
    in_order_.emplace_back(position, Kept{std::move(item), bytes});
    return;
  }
  for (auto& [kept_position, kept] : in_order_) keep_ranked(kept_position, std::move(kept));
  in_order_.clear();
  keep_ranked(position, Kept{std::move(item), bytes});
  while (kept_.size() > kMaxItemsPerDocument || (text_bytes_ > kMaxItemTextPerDocument && kept_.size() > 1)) {
    forget(kept_.find(eviction_order_.begin()->position));
  }
}

void ItemCollector::keep_ranked(std::size_t position, Kept kept) {
  eviction_order_.insert(Rank{kept.item.published ? kept.item.published : kept.item.updated, position});
  kept_.emplace(position, std::move(kept));
}

void ItemCollector::forget(KeptMap::iterator it) {
  const ParsedItem& item = it->second.item;
  eviction_order_.erase(Rank{item.published ? item.published : item.updated, it->first});
  text_bytes_ -= it->second.text_bytes;
  kept_.erase(it);
}

std::string html_to_text(std::string_view html) {
  if (html.size() > static_cast<std::size_t>(INT_MAX)) return {};
  if (html.find_first_of("<&") == std::string_view::npos) return collapsed_white_space(html);
  HtmlText state;
  htmlSAXHandler sax{};
  sax.startElement = html_start;
  sax.endElement = html_end;
  sax.characters = html_characters;
  sax.cdataBlock = html_characters;
  sax.serror = ignore_html_error;
  htmlParserCtxtPtr context = htmlCreateMemoryParserCtxt(html.data(), static_cast<int>(html.size()));
  if (context == nullptr) return collapsed_white_space(html);
  *context->sax = sax;
  context->_private = &state;
  xmlSwitchEncoding(context, XML_CHAR_ENCODING_UTF8);
  htmlCtxtUseOptions(context, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                  HTML_PARSE_NOIMPLIED);
  htmlParseDocument(context);
  htmlFreeParserCtxt(context);
  return collapsed_white_space(state.text);
}

}  // namespace lumenor
