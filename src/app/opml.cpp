/*
 * Converts between OPML text and the subscription list, and backs the import and export actions
 * with their status sentences. On import, the file's bytes go through the XML parser into a
 * handler that tracks nesting depth and gathers outlines; the resulting list is then merged into
 * the subscriptions by exact URL. Export runs the other way, building the whole document in memory
 * before the target file is replaced. Failures travel as Outcome values up to the status
 * functions, which turn them into text.
 */
#include "app/opml.h"

#include <set>

#include "app/persistence.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "text/utf8.h"
#include "worker/xml_document.h"

namespace lumenor {
namespace {

constexpr std::string_view kDefaultOpmlName = "feeds.opml";

// Longest name or URL kept from one attribute.
constexpr std::size_t kMaxAttributeText = 64 * 1024;

// Trimming follows the length cap, so an attribute holding only spaces comes back empty and
// triggers the fallbacks in add.
std::string attribute_text(const XmlElement& element, std::string_view name) {
  std::string text;
  append_attribute_text(text, element.attribute(name), kMaxAttributeText);
  return std::string(trim(text));
}

// Collects the outlines below <opml><body>, at any depth: outlines without an
// xmlUrl are folders, and only their children count.
class OpmlReader : public XmlHandler {
 public:
  // Discards what an abandoned pass collected; otherwise a second reading of the document would
  // list its feeds twice.
  void restart() override {
    depth_ = 0;
    root_is_opml_ = false;
    in_body_ = false;
    body_seen_ = false;
    feeds_.clear();
  }
  void start_element(const XmlElement& element) override {
    // The root element has depth 1, so a genuine body sits at depth 2 and outlines start at 3.
    ++depth_;
    const bool plain = element.namespace_uri().empty();
    if (depth_ == 1) root_is_opml_ = plain && element.local_name() == "opml";
    // in_body_ ends with the element, while body_seen_ stays set, so a document with an empty body
    // still counts as OPML.
    if (depth_ == 2 && root_is_opml_ && plain && element.local_name() == "body") in_body_ = body_seen_ = true;
    if (depth_ > 2 && in_body_ && plain && element.local_name() == "outline") add(element);
  }
  void end_element() override {
    // Tested before the decrement, because the element being closed still has the depth its start
    // gave it.
    if (depth_ == 2) in_body_ = false;
    --depth_;
  }
  void text(std::string_view) override {}
  void unresolved_entity(std::string_view) override {}
  bool done() const override { return false; }

  bool is_opml() const { return body_seen_; }
  std::vector<OpmlFeed>& feeds() { return feeds_; }

 private:
  void add(const XmlElement& element) {
    std::string url = attribute_text(element, "xmlUrl");
    // XML attribute names are case-sensitive, so the lower-case spelling needs its own lookup.
    if (url.empty()) url = attribute_text(element, "xmlurl");
    if (url.empty()) return;
    std::string title = attribute_text(element, "title");
    if (title.empty()) title = attribute_text(element, "text");
    if (title.empty()) title = url;
    feeds_.push_back({std::move(title), std::move(url)});
  }

  int depth_ = 0;
  bool root_is_opml_ = false;
  bool in_body_ = false;
  bool body_seen_ = false;
  std::vector<OpmlFeed> feeds_;
};

// XML 1.0 has no place for the other control characters, escaped or not.
void append_escaped(std::string& out, std::string_view text) {
  // Tab, line feed and carriage return become character references because XML parsers turn raw
  // ones in attributes into spaces.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // The cast keeps UTF-8 bytes from 0x80 up: where char is signed they are negative and
        // would be dropped as control characters.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
}

void append_outline(std::string& out, std::string_view name, std::string_view url) {
  out += "    <outline type=\"rss\" text=\"";
  append_escaped(out, name);
  out += "\" title=\"";
  append_escaped(out, name);
  out += "\" xmlUrl=\"";
  append_escaped(out, url);
  out += "\"/>\n";
}

std::string path_text(const std::filesystem::path& file) { return file.string(); }

}  // namespace

Outcome<std::vector<OpmlFeed>> read_opml(std::string_view bytes) {
  OpmlReader reader;
  auto parsed = parse_untrusted_xml(bytes, reader);
  if (!parsed) return std::move(parsed).failure();
  // A document read again was broken and repaired.
  if (!parsed->well_formed || parsed->read_again) return Failure::of("XML parse error: the document is malformed");
  if (!reader.is_opml()) return Failure::of("not an OPML document (no <opml> with a <body>)");
  std::vector<OpmlFeed> feeds = std::move(reader.feeds());
  for (OpmlFeed& feed : feeds) {
    make_valid_utf8(feed.title);
    make_valid_utf8(feed.url);
  }
  return feeds;
}

std::string write_opml(const std::vector<FeedConfig>& feeds) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<opml version=\"2.0\">\n"
      "  <head>\n"
      "    <title>Lumenor subscriptions</title>\n"
      "  </head>\n"
      "  <body>\n";
  for (const FeedConfig& feed : feeds) {
    // A feed with several URLs becomes several outlines of the same name; importing them again
    // creates separate feeds, since nothing in the output ties them together.
    for (const std::string& url : feed_urls(feed)) append_outline(out, feed.name, url);
  }
  out += "  </body>\n</opml>\n";
  return out;
}

Outcome<OpmlImport> import_opml_file(std::vector<FeedConfig>& feeds, const std::filesystem::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes) return std::move(bytes).failure().context("Reading " + quoted_path(file));
  auto listed = read_opml(*bytes);
  if (!listed) return std::move(listed).failure();

  // Holds the URLs of current subscriptions and, as the loop below runs, those just imported.
  // Matching is by exact text, so a differing trailing slash makes another feed.
  std::set<std::string, std::less<>> known;
  for (const FeedConfig& feed : feeds) {
    for (std::string& url : feed_urls(feed)) known.insert(std::move(url));
  }
  OpmlImport import;
  for (OpmlFeed& feed : *listed) {
    // One insert both tests and records the URL. With B subscribed and a file listing B, A, A, the
    // result is one added and two skipped. The set stores a copy, leaving feed.url intact for the
    // move below.
    if (!known.insert(feed.url).second) {
      ++import.skipped;
      continue;
    }
    feeds.push_back(FeedConfig{std::move(feed.title), std::move(feed.url), {}, {}});
    ++import.added;
  }
  return import;
}

Outcome<std::size_t> export_opml_file(const std::vector<FeedConfig>& feeds, const std::filesystem::path& file) {
  if (!platform::replace_file(file, write_opml(feeds))) return Failure::of("could not write " + quoted_path(file));
  std::size_t outlines = 0;
  // Counts URLs rather than feeds: one with two extra URLs adds 3.
  for (const FeedConfig& feed : feeds) outlines += 1 + feed.extra_urls.size();
  return outlines;
}

std::string opml_import_status(const Outcome<OpmlImport>& result, const std::filesystem::path& file) {
  if (!result) return "OPML import failed: " + result.failure().full();
  return "Imported " + std::to_string(result->added) + " feed(s) from " + path_text(file) + "; " +
         std::to_string(result->skipped) + " already subscribed.";
}

std::string opml_export_status(const Outcome<std::size_t>& result, const std::filesystem::path& file) {
  if (!result) return "OPML export failed: " + result.failure().full();
  return "Exported " + std::to_string(*result) + " feed(s) to " + path_text(file) + ".";
}

std::filesystem::path expand_home(std::string_view typed) {
  const std::string_view path = trim(typed);
  if (path == "~" || path.starts_with("~/")) {
    // The slash after the tilde is dropped too, because appending an absolute path would replace
    // the home folder. "~/a.opml" appends "a.opml", and "~" alone appends nothing. Without a known
    // home folder the text is used as typed, as is "~name/x".
    if (auto home = platform::home_dir()) return *home / std::filesystem::path(path.substr(path.size() > 1 ? 2 : 1));
  }
  return std::filesystem::path(path);
}

std::string default_opml_path() {
  auto home = platform::home_dir();
  // Without a home folder the bare file name remains, relative to the working directory.
  return home ? (*home / kDefaultOpmlName).string() : std::string(kDefaultOpmlName);
}

}  // namespace lumenor
