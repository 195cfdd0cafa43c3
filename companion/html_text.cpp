#include "companion/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>

#include "text/text_case.h"
#include "text/utf8.h"

namespace lumenor::companion {
namespace {

struct DocumentFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// Elements whose edges separate words: "<jats:title>", "</p>", "<br/>".
bool is_block(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"p",  "title", "sec", "div", "br", "li", "abstract", "h1", "h2",
                                                 "h3", "h4",    "h5",  "h6",  "label", "tr", "td", "th", "ul",
                                                 "ol", "dl",    "dt",  "dd",  "blockquote", "table", "caption"};
  std::string lower = to_lowercase(name);
  return std::find(std::begin(kBlocks), std::end(kBlocks), lower) != std::end(kBlocks);
}

bool is_hidden(std::string_view name) {
  std::string lower = to_lowercase(name);
  return lower == "script" || lower == "style";
}

std::string_view name_of(const xmlNode* node) {
  return node->name == nullptr ? std::string_view() : reinterpret_cast<const char*>(node->name);
}

// The text of the nodes in document order, a blank at each block's edges;
// walked without recursion, so that deep nesting costs no stack.
std::string text_of(const xmlNode* first) {
  std::string text;
  const xmlNode* node = first;
  while (node != nullptr) {
    bool element = node->type == XML_ELEMENT_NODE;
    // Only a script's or style's own text is hidden: the parser may nest
    // what follows them inside them.
    bool hidden = node->parent != nullptr && node->parent->type == XML_ELEMENT_NODE && is_hidden(name_of(node->parent));
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr && !hidden) {
      text += reinterpret_cast<const char*>(node->content);
    } else if (element && is_block(name_of(node))) {
      text += ' ';
    }
    if (element && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == nullptr || node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) return text;
      if (is_block(name_of(node))) text += ' ';
    }
    if (node != nullptr) node = node->next;
  }
  return text;
}

// Runs of white space (NO-BREAK SPACE and the like included) as one blank,
// none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool blank = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t start = at;
    char32_t c = decode_utf8(text, at);
    if (is_white_space(c)) {
      blank = !collapsed.empty();
      continue;
    }
    if (blank) collapsed += ' ';
    blank = false;
    collapsed.append(text.substr(start, at - start));
  }
  return collapsed;
}

}  // namespace

std::string html_to_text(std::string_view marked_up) {
  std::string input(marked_up);
  make_valid_utf8(input);
  if (input.find_first_of("<&") == std::string::npos) return collapse_white_space(input);
  std::unique_ptr<xmlDoc, DocumentFree> document(
      htmlReadMemory(input.data(), static_cast<int>(std::min<std::size_t>(input.size(), INT32_MAX)), nullptr, "UTF-8",
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                         HTML_PARSE_NOIMPLIED));
  if (!document) return collapse_white_space(input);
  return collapse_white_space(text_of(document->children));
}

}  // namespace lumenor::companion
