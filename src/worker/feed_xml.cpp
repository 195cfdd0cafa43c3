// RSS 0.90, 0.9x, 1.0 and 2.0 and Atom 0.3 and 1.0 documents into a
// ParsedFeed, read as libxml2 streams them: every text goes straight into the
// field that keeps it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libxml/uri.h>
#include <sodium.h>

#include "text/html_text.h"
#include "text/utf8.h"
#include "worker/feed_dates.h"
#include "worker/parsed_feed.h"
#include "worker/xml_document.h"

namespace lumenor {
namespace {

// Elements are matched by these namespace URIs, whatever prefix a document gives them. The
// comparisons are exact and case-sensitive, except that the Atom 0.3 address is compared as a
// prefix in is_atom_namespace.
constexpr std::string_view kAtom10Namespace = "http://www.w3.org/2005/Atom";
// Atom 0.3 and the drafts before it.
constexpr std::string_view kAtom03Namespace = "http://purl.org/atom/ns#";
constexpr std::string_view kAtomDraftNamespace = "http://example.com/newformat#";
constexpr std::string_view kRss10Namespace = "http://purl.org/rss/1.0/";
constexpr std::string_view kRss090Namespace = "http://my.netscape.com/rdf/simple/0.9/";
constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kDublinCoreTermsNamespace = "http://purl.org/dc/terms/";
constexpr std::string_view kItunesNamespace = "http://www.itunes.com/dtds/podcast-1.0.dtd";
constexpr std::string_view kMediaNamespace = "http://search.yahoo.com/mrss/";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::size_t kMaxNameInMessage = 40;
// Stands in Capture::item for "belongs to the feed, not to an item". As the largest size_t it can
// never be an index into open_items_.
constexpr std::size_t kNoItem = static_cast<std::size_t>(-1);

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed_view(std::string_view text) {
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  return text;
}

// The view points into the parameter, so the shortened text is copied out before the parameter
// goes away; text with nothing to trim is returned without that copy.
std::string trimmed(std::string text) {
  const std::string_view inner = trimmed_view(text);
  if (inner.size() == text.size()) return text;
  return std::string(inner);
}

// Titles and summaries that are empty or blank count as absent.
std::optional<std::string> present(std::string text) {
  if (trimmed_view(text).empty()) return std::nullopt;
  return text;
}

// ASCII letters only and independent of the locale; bytes of multi-byte characters pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Element names in any letter case, as some publishers write them.
bool named(std::string_view name, std::string_view lower_word) {
  // Only the document's name is folded, so the second argument must already be in lower case:
  // "pubDate" matches "pubdate", but nothing would ever match "pubDate" given as the second
  // argument.
  if (name.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower_word[i]) return false;
  }
  return true;
}

bool is_atom_namespace(std::string_view ns) {
  // A prefix match here accepts whatever follows the '#' in the older Atom namespace, so its draft
  // variants count as Atom too.
  return ns == kAtom10Namespace || ns.starts_with(kAtom03Namespace) || ns == kAtomDraftNamespace;
}

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// An address with a scheme needs no base.
bool is_absolute(std::string_view link) {
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = link[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Up to the first colon the link must look like a URI scheme: a letter, then letters, digits,
    // '+', '-' or '.'. "mailto:x" is absolute, while "a/b:c" stops at the slash and "1a:b" at its
    // first digit, so both are resolved as relative.
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

std::string resolved(std::string link, std::string_view base) {
  // An empty link has to stay empty: joined with the base it would turn into the base address, and
  // callers test for emptiness to tell that there is no link.
  if (base.empty() || link.empty() || is_absolute(link)) return link;
  const std::string base_text(base);
  xmlChar* joined = xmlBuildURI(reinterpret_cast<const xmlChar*>(link.c_str()),
                                reinterpret_cast<const xmlChar*>(base_text.c_str()));
  // An address that libxml2 cannot join is kept as written rather than lost.
  if (joined == nullptr) return link;
  std::string result(view_of(joined));
  xmlFree(joined);
  return result;
}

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
        // A quote needs escaping only inside an attribute value, which capture_start writes
        // between double quotes; in running text it falls through and is copied as it is.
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

// Elements that HTML never closes with an end tag. The names are compared in lower case only, so
// "BR" is treated as an ordinary element and gets an end tag.
bool is_void_element(std::string_view name) {
  static constexpr std::string_view kVoidElements[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                                       "input", "link", "meta", "param", "source", "track", "wbr"};
  for (std::string_view candidate : kVoidElements) {
    if (candidate == name) return true;
  }
  return false;
}

std::string qualified_name(std::string_view prefix, std::string_view name) {
  std::string text;
  if (!prefix.empty()) {
    text += prefix;
    text += ':';
  }
  text += name;
  return text;
}

std::string describe(std::string_view prefix, std::string_view name) {
  std::string text = qualified_name(prefix, name);
  if (text.size() > kMaxNameInMessage) {
    std::size_t cut = kMaxNameInMessage;
    while (cut > 0 && is_utf8_continuation(text[cut])) --cut;  // keep whole characters
    text = text.substr(0, cut) + "...";
  }
  // The name comes from the document and ends up in a failure message, so it is made valid UTF-8
  // after the cut.
  make_valid_utf8(text);
  return text;
}

// How a text construct is written (Atom's type, Atom 0.3's mode).
enum class TextType : std::uint8_t { kText, kHtml, kXhtml };
// The type decides two things later: kHtml sends titles through html_to_line, and kXhtml lets
// capture_start drop a wrapping div. The base64 flag is separate, because encoded content can also
// be HTML.
struct TextForm {
  TextType type = TextType::kText;
  bool base64 = false;
};

// A media type that is neither text nor XML: the construct holds base64.
bool holds_base64(std::string_view type) {
  // Short names such as "html" have no slash and are never base64. "image/png" is, while
  // "image/svg+xml" and "application/xml; charset=utf-8" are not, the latter because parameters
  // after the semicolon are cut off before the ending is compared.
  if (type.find('/') == type.npos || type.starts_with("text/")) return false;
  const std::string_view subtype = type.substr(0, type.find(';'));
  return !subtype.ends_with("+xml") && !subtype.ends_with("/xml");
}

TextForm text_form(const XmlElement& element) {
  const std::string_view type = element.attribute("type");
  const std::string_view mode = element.attribute("mode");
  TextForm form;
  form.base64 = mode == "base64" || holds_base64(type);
  // The order of the branches matters: mode "xml" with type "text/html" means real child elements
  // and must be caught here, before the plain "text/html" test below would call it escaped HTML.
  // With mode "escaped" the same type falls to that second test.
  if (type == "xhtml" || type == "application/xhtml+xml" || (mode == "xml" && type.find("html") != type.npos)) {
    form.type = TextType::kXhtml;
  } else if (type == "html" || type == "text/html") {
    form.type = TextType::kHtml;
  } else if (mode == "xml" && !form.base64) {
    form.type = TextType::kXhtml;
  }
  return form;
}

std::string decoded_base64(std::string_view text) {
  // Every four characters give at most three bytes, and the extra three cover a last partial
  // group: 10 characters reserve 10 / 4 * 3 + 3 = 9 bytes, where at most 7 can come out.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // Blanks and line breaks between the characters are skipped. With a null end pointer sodium also
  // fails when any of the text is left unread, so text that is not wholly padded base64 is
  // returned below as it was.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        " \t\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::string(text);
  }
  bytes.resize(length);
  make_valid_utf8(bytes);  // decoded bytes may be anything
  return bytes;
}

// A title as a person reads it: markup removed and entities decoded.
std::optional<std::string> readable_title(std::string text, TextForm form) {
  // Base64 has to be undone first, since the HTML is inside it. The type then decides whether
  // markup is stripped; a title of plain type keeps its angle brackets as text.
  if (form.base64) text = decoded_base64(text);
  if (form.type == TextType::kHtml) {
    make_valid_utf8(text);
    text = html_to_line(text);
  }
  return present(trimmed(std::move(text)));
}

// ---- What an element is ----

enum class Field : std::uint8_t {
  kFeedTitle,
  kFeedDcTitle,
  kFeedLink,
  kFeedAuthorName,
  kTitle,
  kDcTitle,
  kOtherTitle,
  kSummary,
  kDcDescription,
  kLink,
  kGuid,
  kId,
  kAuthor,
  kDcCreator,
  kAuthorName,
  kSourceAuthorName,
  kCategory,
  kPubDate,
  kDcDate,
  kDcIssued,
  kPublished,
  kUpdated,
  kDcModified,
};

// What an open element means to its children: place() switches on the parent's role. Children of
// kField and kOther get no role of their own, though an item below them can still be opened where
// items_here allows it.
enum class Role : std::uint8_t { kRoot, kChannel, kItem, kAuthor, kSourceAuthor, kFeedAuthor, kSource, kMedia, kField, kOther };

// One per open element, so the size of the stack is the current depth and the root has depth 1.
struct Frame {
  Role role = Role::kOther;
  bool items_here = false;  // items below are read when the document proves broken
  bool has_base = false;    // pushed an xml:base
  bool name_seen = false;   // an author's first name was read
};

// Text being read for one field, with the markup of its children when it is
// a summary.
struct Capture {
  Field field = Field::kTitle;
  // Depth of the element on the frame stack; end_element finishes the capture when the stack is
  // back at this depth.
  std::size_t depth = 0;  // of the field's element
  // An index into open_items_ rather than a pointer, because that vector may move its elements
  // when another item opens.
  std::size_t item = kNoItem;
  // Shrinks to the length reached once text has been cut, so that no later piece can slip in
  // behind the cut.
  std::size_t limit = kMaxTextBytes;
  TextForm form;
  bool keeps_markup = false;
  std::string text;
  std::string fallback;  // an RSS link's href
  bool flag = false;     // a guid that is a permalink
  bool seen_element = false;
  // Set from the first child element on. From then on the text is markup and whatever is added to
  // it must be escaped; before that it is plain text as the parser delivered it.
  bool in_markup = false;
  // Zero means that there is no wrapper, which cannot clash with a real element since depths start
  // at 1.
  std::size_t wrapper_depth = 0;
  bool wrapper_closed = false;
  // The last start tag was written without its '>', so that a void element that ends at once can
  // still become "<br/>".
  bool tag_open = false;
  struct OpenTag {
    std::string name;
    bool is_void;
  };
  // Mirrors the child elements open inside the captured one, apart from a dropped wrapper. An
  // entry with an empty name is an element whose start tag was left out past the limit, so its end
  // tag must be left out too.
  std::vector<OpenTag> open_tags;
};

// An item or entry while its children are read.
struct OpenItem {
  // Values that are only second choices wait in the fields beside this record until finish_item,
  // because the preferred element may come later in the document.
  ParsedItem item;
  std::size_t position = 0;
  bool nested = false;            // at a place no item belongs in a well-formed document
  std::size_t nested_before = 0;  // nested items that started before it
  std::vector<std::string> other_links;
  std::string first_link;  // as written, whatever its relation
  std::optional<std::string> dc_title;
  std::optional<std::string> other_title;
  std::optional<std::string> dc_description;
  std::optional<Timestamp> pub_date;
  std::optional<Timestamp> dc_date;
  std::optional<Timestamp> dc_issued;
  std::optional<Timestamp> dc_modified;
  std::vector<std::string> dc_creators;
  std::vector<std::string> source_authors;
  std::string guid;
  bool guid_is_permalink = false;
  // Set by an entry's first id even when that id is blank, so a second id is never read.
  bool identity_read = false;
  std::string about;
};

enum class Dialect : std::uint8_t { kUnknown, kRss, kRdf, kAtom, kNotFeed };

// Turns parser events into items. start_element gives each element a role from its parent's frame
// and, for a wanted field, opens a Capture; text fills all open captures; end_element stores the
// finished capture in its OpenItem or in the feed. finish_item settles the fallbacks and hands the
// item to the collector, and finish builds the result once it is known whether the document was
// well formed. The stacks of frames, captures, open items and bases must be pushed and popped in
// step.
class FeedXmlReader final : public XmlHandler {
 public:
  explicit FeedXmlReader(std::string_view document_address) : document_address_(document_address) {}

  // Forgets everything read so far and keeps only the address. The new reader makes its own copy
  // of the address before the assignment replaces the string that the view points to.
  void restart() override {
    const std::string_view address = document_address_;
    *this = FeedXmlReader(address);
  }

  // Once the root is known not to be a feed's, nothing further in the document can change the
  // outcome, and finish() reports the failure by the root's name.
  bool done() const override { return dialect_ == Dialect::kNotFeed; }

  void start_element(const XmlElement& element) override {
    // Captures already open see the element first. A capture that this element starts itself is
    // added later, in place(), so a field's own tag never appears in its text.
    for (Capture& capture : captures_) capture_start(capture, element, frames_.size() + 1);
    Frame frame;
    const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    // The base is pushed before the element is placed, so that an xml:base on a link applies to
    // that link's own href.
    push_base(element, frame);
    if (parent == nullptr) {
      start_root(element, frame);
    } else {
      place(element, *parent, frame);
    }
    // Pushed only now because parent points into this vector, and growing it would leave that
    // pointer dangling.
    frames_.push_back(frame);
    update_text_sink();
  }

  void end_element() override {
    if (frames_.empty()) return;
    const std::size_t depth = frames_.size();
    // Finished before the base is popped below, so that a link's text is still resolved against an
    // xml:base on the link itself.
    while (!captures_.empty() && captures_.back().depth == depth) {
      finish_field(captures_.back());
      captures_.pop_back();
    }
    // The captures left belong to outer elements; for them this is the end of a child, whose end
    // tag they may have to write.
    for (Capture& capture : captures_) capture_end(capture, depth);
    const Frame frame = frames_.back();
    // Like the fields, the item is finished while its own xml:base is in force, since a permalink
    // guid is resolved there.
    if (frame.role == Role::kItem && !open_items_.empty()) finish_item();
    if (frame.has_base && !bases_.empty()) bases_.pop_back();
    frames_.pop_back();
    update_text_sink();
  }

  void text(std::string_view text) override {
    for (Capture& capture : captures_) capture_text(capture, text, false);
    update_text_sink();  // a field cut short takes no more text
  }

  // An entity the parser could not resolve stays in the text as a reference, such as "&nbsp;". The
  // flag tells capture_text not to escape its ampersand inside markup and not to cut it in the
  // middle.
  void unresolved_entity(std::string_view name) override {
    std::string reference = "&";
    reference += name;
    reference += ';';
    for (Capture& capture : captures_) capture_text(capture, reference, true);
  }

  Outcome<ParsedFeed> finish(bool well_formed) {
    while (!open_items_.empty()) finish_item();
    // An RDF root alone proves nothing, as RDF is used for much else; it counts as a feed only
    // after detect_rdf_format has recognised a channel or item below it.
    if (dialect_ == Dialect::kNotFeed || dialect_ == Dialect::kUnknown || (dialect_ == Dialect::kRdf && format_.empty())) {
      return Failure::of("not a feed: root element <" + root_name_ + ">");
    }
    ParsedFeed feed;
    feed.format = std::move(format_);
    feed.title = std::move(feed_title_);
    if (!feed.title) feed.title = std::move(feed_dc_title_);
    feed.links = std::move(feed_links_);
    // Alternate links stay in front of links with other relations, whatever their order in the
    // document.
    feed.links.insert(feed.links.end(), std::make_move_iterator(feed_other_links_.begin()),
                      std::make_move_iterator(feed_other_links_.end()));
    // In a well-formed document an item inside another item's content is not the feed's own and is
    // dropped. In a broken one it is kept, since a missing end tag makes the items that follow
    // look nested.
    if (well_formed && !nested_.empty()) items_.drop_unless([&](std::size_t position) { return !nested_.contains(position); });
    const auto& nested_before = nested_before_;
    items_.move_into(feed, [&](std::size_t position) {
      if (!well_formed) return position;
      // Closes the gaps left by the dropped items. With items 0, 1 and 2, where 1 is nested, item
      // 2 has one nested item before it and is delivered at position 2 - 1 = 1.
      const auto found = nested_before.find(position);
      return found == nested_before.end() ? position : position - found->second;
    });
    // Entries without authors take the feed's first, wherever the feed names it.
    if (dialect_ == Dialect::kAtom && !feed_authors_.empty()) {
      for (ParsedItem& item : feed.items) {
        if (item.authors.empty()) item.authors.push_back(feed_authors_.front());
      }
    }
    return feed;
  }

 private:
  // Plain text for a single field is appended by the parser's handler itself.
  void update_text_sink() {
    // The direct path works only for one capture of plain text: two captures both need the text,
    // markup needs escaping, and after a closed wrapper the text is ignored. The sink points into
    // captures_, so it has to be set again whenever that vector changes.
    if (captures_.size() == 1 && !captures_.front().in_markup && !captures_.front().wrapper_closed) {
      set_text_sink(&captures_.front().text, captures_.front().limit);
    } else {
      set_text_sink(nullptr, 0);
    }
  }

  // ---- The root and the place of each element ----

  void start_root(const XmlElement& element, Frame& frame) {
    frame.role = Role::kRoot;
    root_name_ = describe(element.prefix(), element.local_name());
    const std::string_view name = element.local_name();
    const std::string_view ns = element.namespace_uri();
    // Lets is_rss and is_atom accept a feed whose default namespace is not one of the known ones.
    // After a prefixed root it stays empty, so elements without a namespace are accepted.
    if (element.prefix().empty()) default_namespace_ = ns;
    if (named(name, "rss")) {
      dialect_ = Dialect::kRss;
      format_ = rss_format(element);
      // True for the root itself, as some documents put items beside the channel instead of inside
      // it.
      frame.items_here = true;
    } else if (name == "RDF" && (ns == kRdfNamespace || ns.empty())) {
      dialect_ = Dialect::kRdf;
      frame.items_here = true;
    } else if (name == "feed" && (is_atom_namespace(ns) || ns.empty())) {
      dialect_ = Dialect::kAtom;
      format_ = atom_format(element);
      frame.items_here = true;
    } else if (name == "entry" && is_atom_namespace(ns)) {
      // An Atom entry document: one entry, no feed around it.
      dialect_ = Dialect::kAtom;
      format_ = atom_format(element);
      // The root is the entry itself, so its item is opened here and not in place(). items_here
      // stays false, and no further entry is looked for inside it.
      frame.role = Role::kItem;
      open_item(element, false);
    } else {
      dialect_ = Dialect::kNotFeed;
    }
  }

  static std::string rss_format(const XmlElement& root) {
    const std::string_view version = trimmed_view(root.attribute("version"));
    // Only a short number is repeated in the format name: " 2.0 " gives "RSS 2.0", while a missing
    // version or "2.0-beta" gives plain "RSS".
    if (version.empty() || version.size() > 8 || version.find_first_not_of("0123456789.") != std::string_view::npos) {
      return "RSS";
    }
    return "RSS " + std::string(version);
  }

  static std::string atom_format(const XmlElement& root) {
    const std::string_view ns = root.namespace_uri();
    if (ns == kAtom10Namespace) return "Atom 1.0";
    // A feed without a namespace can still be told by its version attribute; with neither it is
    // reported as plain "Atom".
    if (is_atom_namespace(ns) || trimmed_view(root.attribute("version")) == "0.3") return "Atom 0.3";
    return "Atom";
  }

  // RSS elements carry no namespace, the RSS 0.90 or 1.0 one, or (in a few
  // RSS 2.0 feeds) a default namespace declared on the root.
  bool is_rss(const XmlElement& element) const {
    const std::string_view ns = element.namespace_uri();
    return ns.empty() || ns == kRss10Namespace || ns == kRss090Namespace || ns == default_namespace_;
  }

  bool is_atom(const XmlElement& element) const {
    const std::string_view ns = element.namespace_uri();
    return is_atom_namespace(ns) || ns == default_namespace_;
  }

  // The dialect picks the word: an "item" in an Atom document and an "entry" in an RSS one are
  // never items.
  bool is_item(const XmlElement& element) const {
    if (dialect_ == Dialect::kAtom) return named(element.local_name(), "entry") && is_atom(element);
    return named(element.local_name(), "item") && is_rss(element);
  }

  void place(const XmlElement& element, const Frame& parent, Frame& frame) {
    // Runs for each child of the root until one of them settles the format, and before that child
    // is placed.
    if (dialect_ == Dialect::kRdf && format_.empty() && parent.role == Role::kRoot) detect_rdf_format(element);
    // Tested before the parent's role is looked at, so an item is found even inside a field or an
    // unknown element. Any parent other than the root or a channel marks it as nested, and
    // finish() later decides whether it stays.
    if (parent.items_here && is_item(element)) {
      frame.role = Role::kItem;
      frame.items_here = true;
      open_item(element, parent.role != Role::kRoot && parent.role != Role::kChannel);
      return;
    }
    // Below the root only an RSS channel holds items, and an Atom feed
    // anywhere once the document proves broken.
    frame.items_here = parent.items_here && (dialect_ == Dialect::kAtom || parent.role != Role::kRoot);
    switch (parent.role) {
      case Role::kRoot:
        if (dialect_ == Dialect::kAtom) {
          place_in_atom_feed(element, frame);
        } else if (named(element.local_name(), "channel") && is_rss(element)) {
          frame.role = Role::kChannel;
          frame.items_here = true;
        }
        break;
      case Role::kChannel:
        place_in_channel(element, frame);
        break;
      case Role::kItem:
        if (dialect_ == Dialect::kAtom) {
          place_in_entry(element, frame);
        } else {
          place_in_rss_item(element, frame);
        }
        break;
      case Role::kAuthor:
      case Role::kSourceAuthor:
      case Role::kFeedAuthor:
        place_in_author(element, parent, frame);
        break;
      case Role::kSource:
        if (is_atom(element) && named(element.local_name(), "author")) frame.role = Role::kSourceAuthor;
        break;
      // Only a title directly below a media group or content is taken; a content element inside a
      // group is not opened in turn.
      case Role::kMedia:
        if (element.namespace_uri() == kMediaNamespace && named(element.local_name(), "title") &&
            !open_items_.empty() && !open_items_.back().other_title) {
          start_item_field(element, Field::kOtherTitle, frame);
        }
        break;
      default:
        break;
    }
  }

  void detect_rdf_format(const XmlElement& element) {
    const std::string_view name = element.local_name();
    if (name != "channel" && name != "item") return;
    const std::string_view ns = element.namespace_uri();
    // A channel or item in some other namespace leaves the format empty, and if no better child
    // follows, finish() refuses the document.
    if (ns == kRss10Namespace || ns.empty()) format_ = "RSS 1.0";
    if (ns == kRss090Namespace) format_ = "RSS 0.90";
  }

  void place_in_channel(const XmlElement& element, Frame& frame) {
    const std::string_view name = element.local_name();
    const std::string_view ns = element.namespace_uri();
    if (is_rss(element) && named(name, "title")) {
      // The feed's title is set only by a title that is not blank, so a later title gets its
      // chance when the first one was empty.
      if (!feed_title_) start_capture(element, Field::kFeedTitle, kNoItem, frame, kMaxFeedTitleBytes);
    } else if (is_rss(element) && named(name, "link")) {
      start_capture(element, Field::kFeedLink, kNoItem, frame, kMaxTextBytes);
    } else if (ns == kAtom10Namespace && named(name, "link")) {
      add_feed_link(element);
    } else if (ns == kDublinCoreNamespace && named(name, "title")) {
      if (!feed_dc_title_) start_capture(element, Field::kFeedDcTitle, kNoItem, frame, kMaxFeedTitleBytes);
    }
  }

  void place_in_atom_feed(const XmlElement& element, Frame& frame) {
    if (!is_atom(element)) {
      if (element.namespace_uri() == kDublinCoreNamespace && named(element.local_name(), "title") && !feed_dc_title_) {
        start_capture(element, Field::kFeedDcTitle, kNoItem, frame, kMaxFeedTitleBytes);
      }
      return;
    }
    const std::string_view name = element.local_name();
    if (named(name, "title")) {
      if (!feed_title_) start_capture(element, Field::kFeedTitle, kNoItem, frame, kMaxFeedTitleBytes);
    } else if (named(name, "link")) {
      add_feed_link(element);
    } else if (named(name, "author")) {
      // Only the role is set here; the name is read when place_in_author meets it among the
      // author's children.
      frame.role = Role::kFeedAuthor;
    }
  }

  void place_in_author(const XmlElement& element, const Frame& parent, Frame& frame) {
    if (parent.name_seen || !is_atom(element) || !named(element.local_name(), "name")) return;
    // The new element's frame is not on the stack yet, so the back is the author's own frame. It
    // is marked at the first name, blank or not, and later names in the same author are passed
    // over.
    frames_.back().name_seen = true;
    const Field field = parent.role == Role::kFeedAuthor   ? Field::kFeedAuthorName
                        : parent.role == Role::kSourceAuthor ? Field::kSourceAuthorName
                                                             : Field::kAuthorName;
    // Feed authors belong to no item; the other two go to the innermost open item.
    start_capture(element, field, field == Field::kFeedAuthorName ? kNoItem : open_items_.size() - 1, frame,
                  field == Field::kFeedAuthorName ? kMaxFeedTitleBytes : kMaxTextBytes);
  }

  // Dublin Core and the title of other vocabularies, in RSS items and Atom
  // entries alike. True when the element was one of them.
  bool place_extension(const XmlElement& element, Frame& frame) {
    const std::string_view name = element.local_name();
    const std::string_view ns = element.namespace_uri();
    OpenItem& open = open_items_.back();
    if (ns == kDublinCoreNamespace || ns == kDublinCoreTermsNamespace) {
      if (named(name, "title")) {
        if (!open.dc_title) start_item_field(element, Field::kDcTitle, frame);
      } else if (named(name, "creator")) {
        start_item_field(element, Field::kDcCreator, frame);
      } else if (named(name, "subject")) {
        start_item_field(element, Field::kCategory, frame);
      } else if (named(name, "description")) {
        if (!open.dc_description) start_item_field(element, Field::kDcDescription, frame);
      } else if (named(name, "date")) {
        if (!open.dc_date) start_item_field(element, Field::kDcDate, frame);
      } else if (named(name, "issued") || named(name, "created")) {
        if (!open.dc_issued) start_item_field(element, Field::kDcIssued, frame);
      } else if (named(name, "modified")) {
        if (!open.dc_modified) start_item_field(element, Field::kDcModified, frame);
      }
      // Every element of these two namespaces counts as handled, including those with names that
      // are not used.
      return true;
    }
    if (ns == kItunesNamespace && named(name, "title")) {
      if (!open.other_title) start_item_field(element, Field::kOtherTitle, frame);
      return true;
    }
    if (ns == kMediaNamespace) {
      if (named(name, "title")) {
        if (!open.other_title) start_item_field(element, Field::kOtherTitle, frame);
      } else if (named(name, "group") || named(name, "content")) {
        frame.role = Role::kMedia;
      }
      return true;
    }
    return false;
  }

  void place_in_rss_item(const XmlElement& element, Frame& frame) {
    OpenItem& open = open_items_.back();
    const std::string_view name = element.local_name();
    if (is_rss(element)) {
      if (named(name, "title")) {
        if (!open.item.title) start_item_field(element, Field::kTitle, frame);
      } else if (named(name, "link")) {
        // Links, authors and categories may repeat and are all read. The other fields start a
        // capture only while their value is missing, so the first usable one wins: a date that did
        // not parse leaves room for the next.
        start_item_field(element, Field::kLink, frame);
      } else if (named(name, "guid")) {
        if (open.guid.empty()) start_item_field(element, Field::kGuid, frame);
      } else if (named(name, "description")) {
        if (!open.item.summary) start_item_field(element, Field::kSummary, frame);
      } else if (named(name, "author")) {
        start_item_field(element, Field::kAuthor, frame);
      } else if (named(name, "category")) {
        start_item_field(element, Field::kCategory, frame);
      } else if (named(name, "pubdate")) {
        if (!open.pub_date) start_item_field(element, Field::kPubDate, frame);
      }
      // Elements that count as RSS never reach the extension and Atom tests below, even when their
      // name was not wanted.
      return;
    }
    if (place_extension(element, frame)) return;
    if (element.namespace_uri() == kAtom10Namespace) {
      if (named(name, "link")) {
        add_item_link(element);
      } else if (named(name, "updated")) {
        if (!open.item.updated) start_item_field(element, Field::kUpdated, frame);
      }
    }
  }

  void place_in_entry(const XmlElement& element, Frame& frame) {
    OpenItem& open = open_items_.back();
    if (!is_atom(element)) {
      place_extension(element, frame);
      return;
    }
    const std::string_view name = element.local_name();
    if (named(name, "id")) {
      if (!open.identity_read) start_item_field(element, Field::kId, frame);
      // Set whether or not the capture gave anything, unlike the title, where a blank one lets the
      // next be tried.
      open.identity_read = true;
    } else if (named(name, "title")) {
      if (!open.item.title) start_item_field(element, Field::kTitle, frame);
    } else if (named(name, "link")) {
      add_item_link(element);
    } else if (named(name, "summary")) {
      if (!open.item.summary) start_item_field(element, Field::kSummary, frame);
    } else if (named(name, "author")) {
      frame.role = Role::kAuthor;
    } else if (named(name, "category")) {
      std::string term;
      append_attribute_text(term, trimmed_view(element.attribute("term")), kMaxTextBytes);
      // Atom puts the category in the term attribute; without one, the element's text is read
      // instead.
      if (term.empty()) {
        start_item_field(element, Field::kCategory, frame);
      } else {
        add_category(open.item.categories, std::move(term));
      }
    } else if (named(name, "published") || named(name, "issued") || named(name, "created")) {
      if (!open.item.published) start_item_field(element, Field::kPublished, frame);
    } else if (named(name, "updated") || named(name, "modified")) {
      if (!open.item.updated) start_item_field(element, Field::kUpdated, frame);
    } else if (named(name, "source")) {
      frame.role = Role::kSource;
      // Each source starts afresh, so only the authors of the last one can stand in for the
      // entry's own.
      open.source_authors.clear();
    }
  }

  // ---- Links and xml:base ----

  std::string_view base() const { return bases_.empty() ? std::string_view(document_address_) : bases_.back(); }

  void push_base(const XmlElement& element, Frame& frame) {
    for (int i = 0; i < element.attribute_count(); ++i) {
      if (element.attribute_name(i) != "base" || element.attribute_namespace(i) != kXmlNamespace) continue;
      std::string value;
      append_attribute_text(value, trimmed_view(element.attribute_value(i)), kMaxTextBytes);
      // A relative xml:base is joined to the one around it: "b/" inside a base ending in "/a/"
      // gives one ending in "/a/b/". The flag set next makes end_element drop it again.
      bases_.push_back(resolved(std::move(value), base()));
      frame.has_base = true;
      return;
    }
  }

  // The alternate link comes first; one without an address is no link.
  static bool is_alternate(const XmlElement& element) {
    const std::string_view rel = trimmed_view(element.attribute("rel"));
    // A link without a rel counts as alternate, as Atom defines it.
    return rel.empty() || rel == "alternate";
  }

  std::string link_address(std::string_view href) const {
    std::string link;
    append_attribute_text(link, trimmed_view(href), kMaxTextBytes);
    return resolved(std::move(link), base());
  }

  void add_feed_link(const XmlElement& element) {
    std::string link = link_address(element.attribute("href"));
    if (link.empty()) return;
    add_bounded(is_alternate(element) ? feed_links_ : feed_other_links_, std::move(link));
  }

  void add_item_link(const XmlElement& element) {
    std::string link;
    append_attribute_text(link, trimmed_view(element.attribute("href")), kMaxTextBytes);
    if (link.empty()) return;
    OpenItem& open = open_items_.back();
    // Kept before resolving, because it may become the item's identity_link, which holds the link
    // as written and so does not depend on the base.
    if (open.first_link.empty()) open.first_link = link;
    add_bounded(is_alternate(element) ? open.item.links : open.other_links, resolved(std::move(link), base()));
  }

  // ---- Items ----

  void open_item(const XmlElement& element, bool nested) {
    OpenItem open;
    // Numbered at the start tag. Inner items finish before the ones around them, so the order of
    // finishing would not be the document's order.
    open.position = next_position_++;
    open.nested = nested;
    // Taken before the counter goes up, so that a nested item does not count itself.
    open.nested_before = nested_count_;
    if (nested) ++nested_count_;
    if (dialect_ != Dialect::kAtom) {
      append_attribute_text(open.about, trimmed_view(element.attribute("about")), kMaxTextBytes);
    }
    open_items_.push_back(std::move(open));
  }

  void finish_item() {
    // Moved off the stack first; from here on, the back of open_items_ is the item around this
    // one, if there is one.
    OpenItem open = std::move(open_items_.back());
    open_items_.pop_back();
    ParsedItem& item = open.item;
    // An item's own title wins over a Dublin Core one, and that over an iTunes or media title,
    // wherever they stood in the item.
    if (!item.title) item.title = std::move(open.dc_title);
    if (!item.title) item.title = std::move(open.other_title);
    if (!item.summary) item.summary = std::move(open.dc_description);
    for (std::string& link : open.other_links) add_bounded(item.links, std::move(link));
    if (dialect_ == Dialect::kAtom) {
      if (!item.published) item.published = open.dc_date ? open.dc_date : open.dc_issued;
      for (std::string& creator : open.dc_creators) add_bounded(item.authors, std::move(creator));
      // Authors of the source feed count only when neither the entry nor Dublin Core named anyone.
      if (item.authors.empty()) item.authors = std::move(open.source_authors);
    } else {
      // The first date present wins in this order: pubDate, then dc:date, then issued or created.
      item.published = open.pub_date ? open.pub_date : open.dc_date ? open.dc_date : open.dc_issued;
      // RSS 1.0 names each item by its rdf:about address.
      item.identity = open.guid.empty() ? std::move(open.about) : open.guid;
      // A permalink guid is the item's address when it has no link.
      if (item.links.empty() && open.guid_is_permalink && is_web_address(open.guid)) {
        // The guid can be moved away here because the identity above already holds its own copy.
        item.links.push_back(resolved(std::move(open.guid), base()));
      }
    }
    if (!item.updated) item.updated = open.dc_modified;
    // Without an id, guid or rdf:about, the item is identified by its first link of any relation.
    if (item.identity.empty()) item.identity_link = std::move(open.first_link);
    if (open.nested) {
      nested_.insert(open.position);
    } else if (open.nested_before > 0) {
      // Only items with something nested before them are recorded; finish() leaves the position of
      // all others unchanged.
      nested_before_.emplace(open.position, open.nested_before);
    }
    items_.add(std::move(item), open.position);
  }

  // ---- Fields ----

  void start_item_field(const XmlElement& element, Field field, Frame& frame) {
    // Summaries have a limit of their own; every other item field shares the general one.
    const std::size_t limit = field == Field::kSummary || field == Field::kDcDescription ? kMaxSummaryBytes : kMaxTextBytes;
    start_capture(element, field, open_items_.size() - 1, frame, limit);
  }

  void start_capture(const XmlElement& element, Field field, std::size_t item, Frame& frame, std::size_t limit) {
    // Elements inside a field therefore start no fields of their own; they only add to this
    // capture.
    frame.role = Role::kField;
    Capture& capture = captures_.emplace_back();
    capture.text.reserve(std::min(element.text_size_hint(), limit));
    capture.field = field;
    // The element's frame is pushed after this, hence the one added to the current size.
    capture.depth = frames_.size() + 1;
    capture.item = item;
    capture.limit = limit;
    // Only Atom's own titles and summaries declare how they are written. All other fields keep the
    // default form, so an RSS title is not run through the HTML conversion.
    const bool atom = dialect_ == Dialect::kAtom && is_atom(element);
    if (atom && (field == Field::kTitle || field == Field::kFeedTitle || field == Field::kSummary)) {
      capture.form = text_form(element);
    }
    capture.keeps_markup = field == Field::kSummary || field == Field::kDcDescription;
    if (field == Field::kLink || field == Field::kFeedLink) {
      append_attribute_text(capture.fallback, element.attribute("href"), kMaxTextBytes);
    }
    // A guid is a permalink unless the attribute is exactly "false"; a missing attribute counts as
    // true, which is the default in RSS 2.0.
    if (field == Field::kGuid) capture.flag = element.attribute("isPermaLink") != "false";
    if (field == Field::kLink) capture.flag = is_alternate(element);
  }

  static void capture_start(Capture& capture, const XmlElement& element, std::size_t depth) {
    // Fields other than summaries ignore the tags of their children, so the children's text simply
    // runs on in the same string.
    if (!capture.keeps_markup || capture.wrapper_closed) return;
    if (!capture.seen_element) {
      capture.seen_element = true;
      capture.in_markup = true;
      // XHTML comes wrapped in a div that is not part of the text.
      if (capture.form.type == TextType::kXhtml && element.local_name() == "div") {
        capture.wrapper_depth = depth;
        // Whatever stood before the wrapper, usually a line break and indentation, is not part of
        // the text either.
        capture.text.clear();
        return;
      }
      std::string escaped;
      // Text read so far was plain and now becomes part of markup: "a < b" followed by a child
      // element has to turn into "a &lt; b" first.
      append_escaped(escaped, capture.text, false);
      capture.text = std::move(escaped);
    }
    close_open_tag(capture);
    if (capture.text.size() >= capture.limit) {
      // The element is dropped but still recorded, so that its end tag takes this empty entry and
      // not that of an element that was written.
      capture.open_tags.push_back({{}, false});
      return;
    }
    std::string name = qualified_name(element.prefix(), element.local_name());
    std::string& out = capture.text;
    out += '<';
    out += name;
    for (int i = 0; i < element.attribute_count(); ++i) {
      out += ' ';
      if (!element.attribute_prefix(i).empty()) {
        out += element.attribute_prefix(i);
        out += ':';
      }
      out += element.attribute_name(i);
      out += "=\"";
      std::string value;
      // Values are written whole, as a tag cut in the middle would spoil the markup. The text may
      // therefore pass the limit here; after that no more text or tags are started.
      append_attribute_text(value, element.attribute_value(i), std::string::npos);
      append_escaped(out, value, true);
      out += '"';
    }
    capture.tag_open = true;
    capture.open_tags.push_back({std::move(name), is_void_element(element.local_name())});
  }

  static void close_open_tag(Capture& capture) {
    if (!capture.tag_open) return;
    capture.text += '>';
    capture.tag_open = false;
  }

  static void capture_end(Capture& capture, std::size_t depth) {
    if (!capture.in_markup || capture.wrapper_closed) return;
    if (capture.wrapper_depth == depth) {
      // Stops the capture for good: text or elements after the wrapper's end are ignored.
      capture.wrapper_closed = true;
      return;
    }
    if (capture.open_tags.empty()) return;
    const Capture::OpenTag tag = std::move(capture.open_tags.back());
    capture.open_tags.pop_back();
    if (tag.name.empty()) return;  // past the limit
    // Only void elements are written in the short form. An empty paragraph becomes "<p></p>",
    // since HTML readers take "<p/>" for a start tag without an end.
    if (capture.tag_open && tag.is_void) {
      capture.text += "/>";
      capture.tag_open = false;
      return;
    }
    // End tags are written even past the limit, so that every element that was started is also
    // closed.
    close_open_tag(capture);
    capture.text += "</";
    capture.text += tag.name;
    capture.text += '>';
  }

  static void capture_text(Capture& capture, std::string_view text, bool reference) {
    if (capture.wrapper_closed) return;
    if (!capture.in_markup) {
      // Text comes in many small pieces (one per entity reference).
      if (capture.text.size() + text.size() <= capture.limit) {
        capture.text.append(text.data(), text.size());
      } else {
        // Cut at a whole character; nothing after the cut may follow it, however
        // the parser pieced the text.
        append_bounded(capture.text, text, capture.limit);
        // With a limit of 10 and 9 bytes held, a two-byte letter does not fit and is left out. The
        // limit then becomes 9, so a following one-byte letter cannot take the free place.
        capture.limit = capture.text.size();
      }
      return;
    }
    if (capture.text.size() >= capture.limit) return;
    close_open_tag(capture);
    // Measured after the pending '>' is written, so a cut can never reach back into a tag.
    const std::size_t start = capture.text.size();
    if (reference) {
      capture.text += text;
    } else {
      append_escaped(capture.text, text, false);
    }
    if (capture.text.size() > capture.limit) cut_markup_text(capture, start, reference);
  }

  // Cuts the text appended from `start` on at the bound, before the character
  // or escape that passes it (a reference stays whole or goes), so that the
  // cut does not depend on how the parser pieced the text.
  static void cut_markup_text(Capture& capture, std::size_t start, bool reference) {
    std::string& out = capture.text;
    // A reference that does not fit goes as a whole; other text is first cut at the limit and then
    // moved back as needed.
    std::size_t cut = reference ? start : capture.limit;
    if (!reference) {
      const std::size_t escape = out.rfind('&', cut);
      // An escape is split when it starts before the cut and its semicolon is at or after it. With
      // limit 10 and "ab&lt;" added at 6, the '&' is at 8 and the ';' at 11, so the cut moves from
      // 10 to 8.
      if (escape != std::string::npos && escape >= start && escape < cut && out.find(';', escape) >= cut) cut = escape;
      while (cut > start && is_utf8_continuation(out[cut])) --cut;
    }
    out.resize(cut);
    capture.limit = cut;
  }

  static std::optional<Timestamp> date_of(const Capture& capture) { return parse_feed_date(capture.text); }

  void add_text(std::vector<std::string>& list, std::string text) {
    text = trimmed(std::move(text));
    if (!text.empty()) add_bounded(list, std::move(text));
  }

  void finish_field(Capture& capture) {
    // Has to come before the range check below, which the kNoItem value would fail, losing every
    // field of the feed.
    if (capture.item == kNoItem) {
      finish_feed_field(capture);
      return;
    }
    if (capture.item >= open_items_.size()) return;
    OpenItem& open = open_items_[capture.item];
    ParsedItem& item = open.item;
    switch (capture.field) {
      case Field::kTitle:
        if (!item.title) item.title = readable_title(std::move(capture.text), capture.form);
        break;
      case Field::kDcTitle:
        if (!open.dc_title) open.dc_title = readable_title(std::move(capture.text), {});
        break;
      case Field::kOtherTitle:
        if (!open.other_title) open.other_title = readable_title(std::move(capture.text), {});
        break;
      case Field::kSummary:
        if (!item.summary) {
          // Only the encoding is undone; unlike a title, a summary keeps its HTML.
          if (capture.form.base64) capture.text = decoded_base64(capture.text);
          item.summary = present(std::move(capture.text));
        }
        break;
      case Field::kDcDescription:
        if (!open.dc_description) open.dc_description = present(std::move(capture.text));
        break;
      case Field::kLink: {
        std::string link = trimmed(std::move(capture.text));
        // Some feeds write an RSS link the Atom way, as an empty element with an href; the text
        // wins when both are there.
        if (link.empty()) link = trimmed(std::move(capture.fallback));
        if (link.empty()) break;
        if (open.first_link.empty()) open.first_link = link;
        link = resolved(std::move(link), base());
        add_bounded(capture.flag ? item.links : open.other_links, std::move(link));
        break;
      }
      case Field::kGuid:
        if (open.guid.empty()) {
          open.guid = trimmed(std::move(capture.text));
          open.guid_is_permalink = capture.flag;
        }
        break;
      case Field::kId:
        item.identity = trimmed(std::move(capture.text));
        break;
      case Field::kAuthor:
      case Field::kAuthorName:
        add_text(item.authors, std::move(capture.text));
        break;
      case Field::kDcCreator:
        // In an Atom entry these creators wait, so that finish_item can put them after the entry's
        // own authors. In RSS they join the other authors in document order.
        add_text(dialect_ == Dialect::kAtom ? open.dc_creators : item.authors, std::move(capture.text));
        break;
      case Field::kSourceAuthorName:
        add_text(open.source_authors, std::move(capture.text));
        break;
      case Field::kCategory: {
        std::string term = trimmed(std::move(capture.text));
        if (!term.empty()) add_category(item.categories, std::move(term));
        break;
      }
      case Field::kPubDate:
        if (!open.pub_date) open.pub_date = date_of(capture);
        break;
      case Field::kDcDate:
        if (!open.dc_date) open.dc_date = date_of(capture);
        break;
      case Field::kDcIssued:
        if (!open.dc_issued) open.dc_issued = date_of(capture);
        break;
      case Field::kDcModified:
        if (!open.dc_modified) open.dc_modified = date_of(capture);
        break;
      case Field::kPublished:
        if (!item.published) item.published = date_of(capture);
        break;
      case Field::kUpdated:
        if (!item.updated) item.updated = date_of(capture);
        break;
      default:
        break;
    }
  }

  void finish_feed_field(Capture& capture) {
    switch (capture.field) {
      case Field::kFeedTitle:
        if (!feed_title_) feed_title_ = readable_title(std::move(capture.text), capture.form);
        break;
      case Field::kFeedDcTitle:
        if (!feed_dc_title_) feed_dc_title_ = readable_title(std::move(capture.text), {});
        break;
      case Field::kFeedLink: {
        std::string link = trimmed(std::move(capture.text));
        if (link.empty()) link = trimmed(std::move(capture.fallback));
        if (!link.empty()) add_bounded(feed_links_, resolved(std::move(link), base()));
        break;
      }
      case Field::kFeedAuthorName:
        add_text(feed_authors_, std::move(capture.text));
        break;
      default:
        break;
    }
  }

  std::string document_address_;
  Dialect dialect_ = Dialect::kUnknown;
  std::string format_;
  std::string root_name_;
  std::string default_namespace_;
  std::vector<Frame> frames_;
  // Ordered from the outermost to the innermost element, which is why end_element needs to compare
  // only the back. More than one is open when an item stands inside a field of another.
  std::vector<Capture> captures_;
  std::vector<OpenItem> open_items_;
  // Holds one entry for each open frame with has_base set; base() uses the last one, or the
  // document's address when there is none.
  std::vector<std::string> bases_;
  std::optional<std::string> feed_title_;
  std::optional<std::string> feed_dc_title_;
  std::vector<std::string> feed_links_;
  std::vector<std::string> feed_other_links_;
  std::vector<std::string> feed_authors_;
  ItemCollector items_;
  std::size_t next_position_ = 0;
  std::size_t nested_count_ = 0;
  // Positions of nested items, and for each other item the number of nested ones before it. Both
  // are used only for well-formed documents.
  std::set<std::size_t> nested_;
  std::map<std::size_t, std::size_t> nested_before_;
};

}  // namespace

Outcome<ParsedFeed> read_xml_feed(std::string_view bytes, std::string_view document_address) {
  FeedXmlReader reader(document_address);
  auto parsed = parse_untrusted_xml(bytes, reader);
  // A parse that fails outright returns the parser's own failure. A document that was read but is
  // not well formed still goes to finish(), which then keeps its nested items.
  if (!parsed) return std::move(parsed).failure();
  return reader.finish(parsed->well_formed);
}

}  // namespace lumenor
