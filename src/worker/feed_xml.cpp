// RSS 0.9x, 1.0 and 2.0 and Atom 0.3 and 1.0 documents into a ParsedFeed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libxml/tree.h>

#include "worker/feed_dates.h"
#include "worker/parsed_feed.h"
#include "worker/xml_document.h"

namespace lumenor {
namespace {

constexpr std::string_view kAtom10Namespace = "http://www.w3.org/2005/Atom";
constexpr std::string_view kAtom03Namespace = "http://purl.org/atom/ns#";
constexpr std::string_view kRss10Namespace = "http://purl.org/rss/1.0/";
constexpr std::string_view kRss090Namespace = "http://my.netscape.com/rdf/simple/0.9/";
constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kDublinCoreTermsNamespace = "http://purl.org/dc/terms/";
constexpr std::size_t kMaxNameInMessage = 40;

// ---- Reading the tree ----

std::string_view view_of(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

std::string_view name_of(const xmlNode* node) { return view_of(node->name); }
std::string_view namespace_of(const xmlNode* node) { return node->ns == nullptr ? "" : view_of(node->ns->href); }

class ElementChildren {
 public:
  class Iterator {
   public:
    explicit Iterator(const xmlNode* node) : node_(skip(node)) {}
    const xmlNode* operator*() const { return node_; }
    Iterator& operator++() {
      node_ = skip(node_->next);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    static const xmlNode* skip(const xmlNode* node) {
      while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
      return node;
    }
    const xmlNode* node_;
  };

  explicit ElementChildren(const xmlNode* parent) : first_(parent->children) {}
  Iterator begin() const { return Iterator(first_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  const xmlNode* first_;
};

// Whether the parser had to repair the document's structure.
bool was_recovered(const xmlNode* root) { return (root->doc->properties & XML_DOC_WELLFORMED) == 0; }

bool has_element_child(const xmlNode* node) { return ElementChildren(node).begin() != ElementChildren(node).end(); }

// Character data of the node and its descendants; an entity reference that
// could not be resolved keeps its written form.
void append_text(std::string& out, const xmlNode* node) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        out += view_of(child->content);
        break;
      case XML_ENTITY_REF_NODE:
        out += '&';
        out += name_of(child);
        out += ';';
        break;
      case XML_ELEMENT_NODE:
        append_text(out, child);
        break;
      default:
        break;
    }
  }
}

std::string text_of(const xmlNode* node) {
  const xmlNode* only = node->children;
  if (only != nullptr && only->next == nullptr && only->type == XML_TEXT_NODE) {
    return std::string(view_of(only->content));
  }
  std::string text;
  append_text(text, node);
  return text;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(std::string text) {
  std::size_t end = text.size();
  while (end > 0 && is_xml_space(text[end - 1])) --end;
  std::size_t start = 0;
  while (start < end && is_xml_space(text[start])) ++start;
  if (start != 0 || end != text.size()) text = text.substr(start, end - start);
  return text;
}

std::string value_of(const xmlAttr* attr) {
  std::string value;
  for (const xmlNode* child = attr->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE) value += view_of(child->content);
  }
  return value;
}

// The first attribute of that local name, whatever its namespace.
std::string attribute(const xmlNode* node, std::string_view name) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (view_of(attr->name) == name) return value_of(attr);
  }
  return {};
}

// ---- Markup inside text fields (XHTML content, unescaped HTML) ----

void append_escaped(std::string& out, std::string_view text, bool in_attribute) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (in_attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

bool is_void_element(std::string_view name) {
  static constexpr std::string_view kVoidElements[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                                       "input", "link", "meta", "param", "source", "track", "wbr"};
  for (std::string_view candidate : kVoidElements) {
    if (candidate == name) return true;
  }
  return false;
}

void append_qualified_name(std::string& out, const xmlNode* node) {
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    out += view_of(node->ns->prefix);
    out += ':';
  }
  out += name_of(node);
}

void append_markup(std::string& out, const xmlNode* node);

void append_inner_markup(std::string& out, const xmlNode* node) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) append_markup(out, child);
}

void append_markup(std::string& out, const xmlNode* node) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      append_escaped(out, view_of(node->content), false);
      break;
    case XML_ENTITY_REF_NODE:
      out += '&';
      out += name_of(node);
      out += ';';
      break;
    case XML_ELEMENT_NODE: {
      out += '<';
      append_qualified_name(out, node);
      for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        out += ' ';
        if (attr->ns != nullptr && attr->ns->prefix != nullptr) {
          out += view_of(attr->ns->prefix);
          out += ':';
        }
        out += view_of(attr->name);
        out += "=\"";
        append_escaped(out, value_of(attr), true);
        out += '"';
      }
      if (node->children == nullptr && is_void_element(name_of(node))) {
        out += "/>";
        break;
      }
      out += '>';
      append_inner_markup(out, node);
      out += "</";
      append_qualified_name(out, node);
      out += '>';
      break;
    }
    default:
      break;
  }
}

// A text field: plain or escaped text as written, or, when the element holds
// markup, that markup (for XHTML without its wrapping div).
std::string text_construct(const xmlNode* node, bool xhtml) {
  if (!has_element_child(node)) return text_of(node);
  const xmlNode* container = node;
  if (xhtml) {
    const xmlNode* first = *ElementChildren(node).begin();
    if (name_of(first) == "div") container = first;
  }
  std::string markup;
  append_inner_markup(markup, container);
  return markup;
}

// Titles and summaries that are empty or blank count as absent.
std::optional<std::string> present(std::string text) {
  for (const char c : text) {
    if (!is_xml_space(c)) return text;
  }
  return std::nullopt;
}

// Titles lose the line breaks and indentation of pretty-printed documents.
std::optional<std::string> title_of(const xmlNode* node, bool xhtml) {
  return present(trimmed(text_construct(node, xhtml)));
}

void add_if_present(std::vector<std::string>& list, std::string text) {
  text = trimmed(std::move(text));
  if (!text.empty()) list.push_back(std::move(text));
}

void set_date_once(std::optional<Timestamp>& date, const xmlNode* node) {
  if (!date) date = parse_feed_date(text_of(node));
}

std::string describe(const xmlNode* node) {
  std::string name;
  append_qualified_name(name, node);
  if (name.size() > kMaxNameInMessage) {
    std::size_t cut = kMaxNameInMessage;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
    name = name.substr(0, cut) + "...";
  }
  return name;
}

// ---- RSS ----

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// RSS links are text, but some feeds write them Atom-style with href.
std::string rss_link(const xmlNode* node) {
  std::string link = trimmed(text_of(node));
  return link.empty() ? trimmed(attribute(node, "href")) : link;
}

class RssReader {
 public:
  explicit RssReader(const xmlNode* root) : recovered_(was_recovered(root)) {
    if (root->ns != nullptr && root->ns->prefix == nullptr) default_namespace_ = namespace_of(root);
  }

  // RSS 0.9x and 2.0 keep items in the channel; RSS 0.90 and 1.0 make them
  // siblings of the channel. Both places are read, in document order.
  ParsedFeed read(const xmlNode* root, std::string format) const {
    ParsedFeed feed;
    feed.format = std::move(format);
    for (const xmlNode* child : ElementChildren(root)) {
      if (is_item(child)) {
        read_items_from(child, feed);
      } else if (is_rss(child) && name_of(child) == "channel") {
        read_channel(child, feed);
      }
    }
    return feed;
  }

 private:
  // RSS elements carry no namespace, the RSS 0.90 or 1.0 one, or (in a few
  // RSS 2.0 feeds) a default namespace declared on the root.
  bool is_rss(const xmlNode* node) const {
    const std::string_view ns = namespace_of(node);
    return ns.empty() || ns == kRss10Namespace || ns == kRss090Namespace || ns == default_namespace_;
  }

  bool is_item(const xmlNode* node) const { return name_of(node) == "item" && is_rss(node); }

  void read_channel(const xmlNode* channel, ParsedFeed& feed) const {
    for (const xmlNode* child : ElementChildren(channel)) {
      const std::string_view name = name_of(child);
      if (is_item(child)) {
        read_items_from(child, feed);
        continue;
      }
      if (is_rss(child) && name == "title") {
        if (!feed.title) feed.title = title_of(child, false);
      } else if (is_rss(child) && name == "link") {
        add_if_present(feed.links, rss_link(child));
      } else if (namespace_of(child) == kAtom10Namespace && name == "link") {
        add_if_present(feed.links, attribute(child, "href"));
      }
      read_nested_items(child, feed);
    }
  }

  void read_items_from(const xmlNode* item, ParsedFeed& feed) const {
    feed.items.push_back(read_item(item));
    read_nested_items(item, feed);
  }

  // Items that an unclosed element swallowed during recovery. In a
  // well-formed document items nested elsewhere are not items of the feed.
  void read_nested_items(const xmlNode* node, ParsedFeed& feed) const {
    if (!recovered_) return;
    for (const xmlNode* child : ElementChildren(node)) {
      if (is_item(child)) {
        read_items_from(child, feed);
      } else {
        read_nested_items(child, feed);
      }
    }
  }

  ParsedItem read_item(const xmlNode* node) const {
    ParsedItem item;
    std::optional<std::string> dc_title;
    std::optional<std::string> dc_description;
    std::optional<Timestamp> pub_date;
    std::optional<Timestamp> dc_date;
    std::string guid;
    bool guid_is_permalink = false;
    for (const xmlNode* child : ElementChildren(node)) {
      const std::string_view name = name_of(child);
      const std::string_view ns = namespace_of(child);
      if (is_rss(child)) {
        if (name == "title") {
          if (!item.title) item.title = title_of(child, false);
        } else if (name == "link") {
          add_if_present(item.links, rss_link(child));
        } else if (name == "guid") {
          if (guid.empty()) {
            guid = trimmed(text_of(child));
            guid_is_permalink = attribute(child, "isPermaLink") != "false";
          }
        } else if (name == "description") {
          if (!item.summary) item.summary = present(text_construct(child, false));
        } else if (name == "author") {
          add_if_present(item.authors, text_of(child));
        } else if (name == "category") {
          add_if_present(item.categories, text_of(child));
        } else if (name == "pubDate") {
          set_date_once(pub_date, child);
        }
      } else if (ns == kDublinCoreNamespace) {
        if (name == "creator") {
          add_if_present(item.authors, text_of(child));
        } else if (name == "date") {
          set_date_once(dc_date, child);
        } else if (name == "subject") {
          add_if_present(item.categories, text_of(child));
        } else if (name == "title") {
          if (!dc_title) dc_title = title_of(child, false);
        } else if (name == "description") {
          if (!dc_description) dc_description = present(text_construct(child, false));
        }
      } else if (ns == kAtom10Namespace) {
        if (name == "link") {
          add_if_present(item.links, attribute(child, "href"));
        } else if (name == "updated") {
          set_date_once(item.updated, child);
        }
      } else if (ns == kDublinCoreTermsNamespace && name == "modified") {
        set_date_once(item.updated, child);
      }
    }
    if (!item.title) item.title = std::move(dc_title);
    if (!item.summary) item.summary = std::move(dc_description);
    item.published = pub_date ? pub_date : dc_date;
    // RSS 1.0 names each item by its rdf:about address.
    item.identity = guid.empty() ? trimmed(attribute(node, "about")) : guid;
    // A permalink guid is the item's address when it has no link.
    if (item.links.empty() && guid_is_permalink && is_web_address(guid)) item.links.push_back(guid);
    return item;
  }

  bool recovered_;
  std::string_view default_namespace_;
};

std::string rss_format(const xmlNode* root) {
  const std::string version = trimmed(attribute(root, "version"));
  if (version.empty() || version.size() > 8 || version.find_first_not_of("0123456789.") != std::string::npos) {
    return "RSS";
  }
  return "RSS " + version;
}

// The RSS version of an rdf:RDF document, from its channel or items; nothing
// when it holds neither.
std::optional<std::string> rdf_format(const xmlNode* root) {
  for (const xmlNode* child : ElementChildren(root)) {
    const std::string_view name = name_of(child);
    if (name != "channel" && name != "item") continue;
    const std::string_view ns = namespace_of(child);
    if (ns == kRss10Namespace || ns.empty()) return "RSS 1.0";
    if (ns == kRss090Namespace) return "RSS 0.90";
  }
  return std::nullopt;
}

// ---- Atom ----

class AtomReader {
 public:
  explicit AtomReader(const xmlNode* root) : recovered_(was_recovered(root)), document_namespace_(namespace_of(root)) {}

  ParsedFeed read(const xmlNode* root, std::string format) const {
    ParsedFeed feed;
    feed.format = std::move(format);
    // Entries without authors take the feed's, wherever the feed lists them.
    std::vector<std::string> feed_authors;
    for (const xmlNode* child : ElementChildren(root)) {
      if (is_atom(child) && name_of(child) == "author") add_author(feed_authors, child);
    }
    for (const xmlNode* child : ElementChildren(root)) {
      if (is_entry(child)) {
        read_entries_from(child, feed_authors, feed);
        continue;
      }
      if (is_atom(child) && name_of(child) == "title") {
        if (!feed.title) feed.title = title_of(child, is_xhtml(child));
      } else if (is_atom(child) && name_of(child) == "link") {
        add_if_present(feed.links, attribute(child, "href"));
      }
      read_nested_entries(child, feed_authors, feed);
    }
    return feed;
  }

 private:
  bool is_atom(const xmlNode* node) const {
    const std::string_view ns = namespace_of(node);
    return ns == document_namespace_ || ns == kAtom10Namespace || ns == kAtom03Namespace;
  }

  bool is_entry(const xmlNode* node) const { return name_of(node) == "entry" && is_atom(node); }

  void read_entries_from(const xmlNode* entry, const std::vector<std::string>& feed_authors, ParsedFeed& feed) const {
    feed.items.push_back(read_entry(entry, feed_authors));
    read_nested_entries(entry, feed_authors, feed);
  }

  // Entries that an unclosed element swallowed during recovery.
  void read_nested_entries(const xmlNode* node, const std::vector<std::string>& feed_authors, ParsedFeed& feed) const {
    if (!recovered_) return;
    for (const xmlNode* child : ElementChildren(node)) {
      if (is_entry(child)) {
        read_entries_from(child, feed_authors, feed);
      } else {
        read_nested_entries(child, feed_authors, feed);
      }
    }
  }

  // type="xhtml" in Atom 1.0; mode="xml" (the default) with an XHTML type in 0.3.
  static bool is_xhtml(const xmlNode* node) {
    const std::string type = attribute(node, "type");
    return type == "xhtml" || type == "application/xhtml+xml" || attribute(node, "mode") == "xml";
  }

  void add_author(std::vector<std::string>& authors, const xmlNode* author) const {
    for (const xmlNode* child : ElementChildren(author)) {
      if (is_atom(child) && name_of(child) == "name") {
        add_if_present(authors, text_of(child));
        return;
      }
    }
  }

  std::vector<std::string> source_authors(const xmlNode* source) const {
    std::vector<std::string> authors;
    for (const xmlNode* child : ElementChildren(source)) {
      if (is_atom(child) && name_of(child) == "author") add_author(authors, child);
    }
    return authors;
  }

  ParsedItem read_entry(const xmlNode* entry, const std::vector<std::string>& feed_authors) const {
    ParsedItem item;
    std::vector<std::string> inherited_authors;
    bool identity_read = false;
    for (const xmlNode* child : ElementChildren(entry)) {
      if (!is_atom(child)) continue;
      const std::string_view name = name_of(child);
      if (name == "id") {
        if (!identity_read) item.identity = trimmed(text_of(child));
        identity_read = true;
      } else if (name == "title") {
        if (!item.title) item.title = title_of(child, is_xhtml(child));
      } else if (name == "link") {
        add_if_present(item.links, attribute(child, "href"));
      } else if (name == "summary") {
        if (!item.summary) item.summary = present(text_construct(child, is_xhtml(child)));
      } else if (name == "author") {
        add_author(item.authors, child);
      } else if (name == "category") {
        const std::string term = attribute(child, "term");
        add_if_present(item.categories, term.empty() ? text_of(child) : term);
      } else if (name == "published" || name == "issued" || name == "created") {
        set_date_once(item.published, child);
      } else if (name == "updated" || name == "modified") {
        set_date_once(item.updated, child);
      } else if (name == "source") {
        inherited_authors = source_authors(child);
      }
    }
    if (item.authors.empty()) item.authors = inherited_authors.empty() ? feed_authors : std::move(inherited_authors);
    return item;
  }

  bool recovered_;
  std::string_view document_namespace_;
};

std::string atom_format(const xmlNode* root) {
  const std::string_view ns = namespace_of(root);
  if (ns == kAtom10Namespace) return "Atom 1.0";
  if (ns == kAtom03Namespace || trimmed(attribute(root, "version")) == "0.3") return "Atom 0.3";
  return "Atom";
}

}  // namespace

Outcome<ParsedFeed> read_xml_feed(std::string_view bytes) {
  auto document = parse_untrusted_xml(bytes);
  if (!document) return std::move(document).failure();
  const xmlNode* root = xmlDocGetRootElement(document->get());
  const std::string_view name = name_of(root);
  const std::string_view ns = namespace_of(root);

  if (name == "rss") return RssReader(root).read(root, rss_format(root));
  if (name == "RDF" && (ns == kRdfNamespace || ns.empty())) {
    if (auto format = rdf_format(root)) return RssReader(root).read(root, std::move(*format));
  }
  if (name == "feed" && (ns == kAtom10Namespace || ns == kAtom03Namespace || ns.empty())) {
    return AtomReader(root).read(root, atom_format(root));
  }
  return Failure::of("not a feed: root element <" + describe(root) + ">");
}

}  // namespace lumenor
