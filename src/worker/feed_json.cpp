// JSON Feed 1.0 and 1.1 documents into a ParsedFeed, read as a stream of
// events: no tree of the document is built, and no more of any string is kept
// than the records take.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <libxml/uri.h>

#include "worker/feed_dates.h"
#include "worker/parsed_feed.h"

namespace lumenor {
namespace {

constexpr std::string_view kVersionPrefixes[] = {"https://jsonfeed.org/version/", "http://jsonfeed.org/version/"};
constexpr std::string_view kBareVersions[] = {"1", "1.0", "1.1"};
constexpr std::size_t kMaxVersionInFormat = 8;

// Nesting and members past what any feed needs are refused; they bound what
// the stream reader keeps per level.
constexpr std::size_t kMaxJsonDepth = 512;
constexpr std::size_t kMaxJsonMembers = 10'000;
// Every text kept is cut within this many bytes; the stream keeps no more of
// any string, whatever its length.
constexpr std::size_t kMaxStringKept = kMaxSummaryBytes + 8;

// Numbers are handed over as written, so that a numeric id reads back
// exactly. Parsing "in place" lets the stream below choose where strings are
// decoded. The reader recurses once per level, which the handler stops at
// kMaxJsonDepth.
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;

// The document's bytes as RapidJSON reads them in place, without a copy:
// each string is decoded into a buffer of kMaxStringKept bytes (what passes
// it is counted, not kept). RapidJSON asks for the place to write a string
// just after its opening quote, and for a number's place (to read, never to
// write) once it has read past the number: that place is the number's end,
// which the handler is given with the number's length.
class BoundedInsituStream {
 public:
  using Ch = char;

  BoundedInsituStream(std::string_view text, char* buffer)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), buffer_(buffer) {}

  // A zero byte ends the text, as the end does.
  Ch Peek() const { return cur_ == end_ ? '\0' : *cur_; }
  Ch Take() { return cur_ == end_ ? '\0' : *cur_++; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }

  Ch* PutBegin() {
    if (cur_ != begin_ && cur_[-1] == '"') {
      stored_ = 0;
      cut_ = false;
      return buffer_;
    }
    return const_cast<Ch*>(cur_);
  }
  void Put(Ch c) {
    if (stored_ < kMaxStringKept) {
      buffer_[stored_++] = c;
    } else {
      cut_ = true;
    }
  }
  // RapidJSON ends each string with a zero byte and leaves it out of the
  // length; a cut string lost its zero byte.
  std::size_t PutEnd(Ch*) const { return cut_ ? stored_ + 1 : stored_; }
  void Flush() {}

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
  char* buffer_;
  std::size_t stored_ = 0;
  bool cut_ = false;
};

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// Relative addresses are read against the document's own.
std::string resolved(std::string link, std::string_view base) {
  // A link with a colon is returned as written, as is every link when the document has no address.
  if (base.empty() || link.find(':') != std::string::npos) return link;
  // xmlBuildURI needs a zero-terminated string, which a string_view does not promise.
  const std::string base_text(base);
  xmlChar* joined = xmlBuildURI(reinterpret_cast<const xmlChar*>(link.c_str()),
                                reinterpret_cast<const xmlChar*>(base_text.c_str()));
  if (joined == nullptr) return link;
  std::string result(reinterpret_cast<const char*>(joined));
  xmlFree(joined);
  return result;
}

std::optional<std::string> json_feed_format(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  // Some publishers write the bare version number.
  for (std::string_view bare : kBareVersions) {
    if (*version == bare) return "JSON Feed " + std::string(bare);
  }
  for (std::string_view prefix : kVersionPrefixes) {
    if (!version->starts_with(prefix)) continue;
    std::string number = version->substr(prefix.size(), kMaxVersionInFormat);
    number.erase(std::remove_if(number.begin(), number.end(), [](char c) { return (c < '0' || c > '9') && c != '.'; }),
                 number.end());
    return number.empty() ? "JSON Feed" : "JSON Feed " + number;
  }
  return std::nullopt;
}

std::string bounded(std::string_view text, std::size_t limit) {
  std::string out;
  append_bounded(out, text, limit);
  return out;
}

// Titles, summaries, names and addresses that are blank count as absent.
std::optional<std::string> nonblank(std::string_view text, std::size_t limit) {
  std::string out = bounded(text, limit);
  if (out.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return out;
}

// What a value in the document is to the feed, known from where it stands.
enum class Slot : std::uint8_t {
  kNone,
  kRoot,
  kVersion,
  kFeedTitle,
  kHomePage,
  kFeedUrl,
  kFeedAuthors,
  kFeedAuthor,
  kItems,
  kItem,
  kId,
  kTitle,
  kUrl,
  kExternalUrl,
  kSummary,
  kContentHtml,
  kContentText,
  kItemAuthors,
  kItemAuthor,
  kTags,
  kTag,
  kPublished,
  kModified,
  kListedAuthor,  // an element of "authors"
  kAuthorName,
};

// The value of a member, by the object it is in; only the first member of
// a name counts.
Slot member_slot(Slot object, std::string_view name) {
  struct Member {
    Slot object;
    std::string_view name;
    Slot slot;
  };
  static constexpr Member kMembers[] = {
      {Slot::kRoot, "version", Slot::kVersion},        {Slot::kRoot, "title", Slot::kFeedTitle},
      {Slot::kRoot, "home_page_url", Slot::kHomePage}, {Slot::kRoot, "feed_url", Slot::kFeedUrl},
      {Slot::kRoot, "authors", Slot::kFeedAuthors},    {Slot::kRoot, "author", Slot::kFeedAuthor},
      {Slot::kRoot, "items", Slot::kItems},            {Slot::kItem, "id", Slot::kId},
      {Slot::kItem, "title", Slot::kTitle},            {Slot::kItem, "url", Slot::kUrl},
      {Slot::kItem, "external_url", Slot::kExternalUrl}, {Slot::kItem, "summary", Slot::kSummary},
      {Slot::kItem, "content_html", Slot::kContentHtml}, {Slot::kItem, "content_text", Slot::kContentText},
      {Slot::kItem, "authors", Slot::kItemAuthors},    {Slot::kItem, "author", Slot::kItemAuthor},
      {Slot::kItem, "tags", Slot::kTags},              {Slot::kItem, "date_published", Slot::kPublished},
      {Slot::kItem, "date_modified", Slot::kModified}, {Slot::kFeedAuthor, "name", Slot::kAuthorName},
      {Slot::kItemAuthor, "name", Slot::kAuthorName},  {Slot::kListedAuthor, "name", Slot::kAuthorName},
  };
  for (const Member& member : kMembers) {
    if (member.object == object && member.name == name) return member.slot;
  }
  return Slot::kNone;
}

// The value of an array's elements, by the array.
Slot element_slot(Slot array) {
  switch (array) {
    case Slot::kFeedAuthors:
    case Slot::kItemAuthors:
      return Slot::kListedAuthor;
    case Slot::kItems:
      return Slot::kItem;
    case Slot::kTags:
      return Slot::kTag;
    default:
      return Slot::kNone;
  }
}

// One array or object being read.
struct Frame {
  Slot slot = Slot::kNone;
  bool object = false;
  Slot next = Slot::kNone;  // of the value after the last name
  std::uint32_t seen = 0;   // names met, by Slot bit
  std::size_t members = 0;
};

// Authors as read from "authors" (1.1) and "author" (1.0): the list wins when
// it names anyone.
struct Authors {
  std::vector<std::string> listed;
  std::optional<std::string> single;
  std::vector<std::string> names() const {
    if (!listed.empty()) return listed;
    if (single) return {*single};
    return {};
  }
};

struct ItemInProgress {
  ParsedItem item;
  std::optional<std::string> url;
  std::optional<std::string> external_url;
  std::optional<std::string> content_html;
  std::optional<std::string> content_text;
  Authors authors;
};

// Turns the reader's events into the feed's records.
class JsonFeedHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonFeedHandler> {
 public:
  // `feed_authors`, when known from an earlier reading, serve items that
  // name no author.
  JsonFeedHandler(std::string_view document_address, std::optional<std::vector<std::string>> feed_authors)
      : document_address_(document_address), known_feed_authors_(std::move(feed_authors)) {}

  bool Null() { return scalar(); }
  bool Bool(bool) { return scalar(); }
  bool Int(int) { return scalar(); }
  bool Uint(unsigned) { return scalar(); }
  bool Int64(std::int64_t) { return scalar(); }
  bool Uint64(std::uint64_t) { return scalar(); }
  bool Double(double) { return scalar(); }
  // `end` is where the number ends in the input (see BoundedInsituStream).
  bool RawNumber(const char* end, rapidjson::SizeType length, bool) { return String(end - length, length, false); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    take_text(next_slot(), std::string_view(text, length));
    return true;
  }

  bool StartObject() { return open(true); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    Frame& frame = frames_.back();
    if (++frame.members > kMaxJsonMembers) {
      refusal_ = "an object with more than " + std::to_string(kMaxJsonMembers) + " members";
      return false;
    }
    frame.next = Slot::kNone;
    const Slot slot = member_slot(frame.slot, std::string_view(text, length));
    if (slot == Slot::kNone) return true;
    const std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(slot);
    if ((frame.seen & bit) == 0) frame.next = slot;
    frame.seen |= bit;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Why the handler stopped the reading, if it did.
  const std::string& refusal() const { return refusal_; }
  bool items_want_feed_authors() const { return items_want_feed_authors_; }

  std::optional<std::string> format() const { return json_feed_format(version_); }
  std::vector<std::string> feed_authors() const {
    std::vector<std::string> names = feed_authors_.names();
    for (std::string& name : names) name.resize(std::min(name.size(), kMaxFeedTitleBytes));
    return names;
  }

  ParsedFeed finish(std::string format) {
    ParsedFeed feed;
    feed.format = std::move(format);
    feed.title = std::move(title_);
    for (auto* link : {&home_page_, &feed_url_}) {
      if (*link) add_bounded(feed.links, resolved(std::move(**link), document_address_));
    }
    collector_.move_into(feed, [](std::size_t kept_position) { return kept_position; });
    return feed;
  }

 private:
  // The slot of the value that begins now.
  Slot next_slot() {
    if (frames_.empty()) return Slot::kRoot;
    Frame& parent = frames_.back();
    if (!parent.object) return element_slot(parent.slot);
    const Slot slot = parent.next;
    parent.next = Slot::kNone;
    return slot;
  }

  bool scalar() {
    next_slot();
    return true;
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxJsonDepth) {
      refusal_ = "more than " + std::to_string(kMaxJsonDepth) + " levels of nesting";
      return false;
    }
    Slot slot = next_slot();
    const bool wanted = object ? is_object_slot(slot) : is_array_slot(slot);
    if (!wanted) slot = Slot::kNone;
    if (slot == Slot::kItem) item_ = ItemInProgress{};
    if (slot == Slot::kListedAuthor || slot == Slot::kFeedAuthor || slot == Slot::kItemAuthor) author_name_.reset();
    frames_.push_back(Frame{slot, object});
    return true;
  }

  static bool is_object_slot(Slot slot) {
    return slot == Slot::kRoot || slot == Slot::kFeedAuthor || slot == Slot::kItem || slot == Slot::kItemAuthor ||
           slot == Slot::kListedAuthor;
  }
  static bool is_array_slot(Slot slot) {
    return slot == Slot::kFeedAuthors || slot == Slot::kItems || slot == Slot::kItemAuthors || slot == Slot::kTags;
  }

  bool close() {
    const Slot slot = frames_.back().slot;
    frames_.pop_back();
    const Slot parent = frames_.empty() ? Slot::kNone : frames_.back().slot;
    switch (slot) {
      case Slot::kItem:
        finish_item();
        break;
      case Slot::kListedAuthor:
        if (author_name_) add_bounded(parent == Slot::kFeedAuthors ? feed_authors_.listed : item_.authors.listed,
                                      std::move(*author_name_));
        break;
      case Slot::kFeedAuthor:
        feed_authors_.single = std::move(author_name_);
        break;
      case Slot::kItemAuthor:
        item_.authors.single = std::move(author_name_);
        break;
      default:
        break;
    }
    return true;
  }

  void take_text(Slot slot, std::string_view text) {
    ParsedItem& item = item_.item;
    switch (slot) {
      case Slot::kVersion:
        version_ = bounded(text, kMaxTextBytes);
        break;
      case Slot::kFeedTitle:
        title_ = nonblank(text, kMaxFeedTitleBytes);
        break;
      case Slot::kHomePage:
        home_page_ = nonblank(text, kMaxTextBytes);
        break;
      case Slot::kFeedUrl:
        feed_url_ = nonblank(text, kMaxTextBytes);
        break;
      case Slot::kId:
        item.identity = bounded(text, kMaxTextBytes);
        break;
      case Slot::kTitle:
        item.title = nonblank(text, kMaxTextBytes);
        break;
      case Slot::kUrl:
        item_.url = nonblank(text, kMaxTextBytes);
        break;
      case Slot::kExternalUrl:
        item_.external_url = nonblank(text, kMaxTextBytes);
        break;
      case Slot::kSummary:
        item.summary = nonblank(text, kMaxSummaryBytes);
        break;
      case Slot::kContentHtml:
        item_.content_html = nonblank(text, kMaxSummaryBytes);
        break;
      case Slot::kContentText:
        item_.content_text = nonblank(text, kMaxSummaryBytes);
        break;
      case Slot::kTag:
        add_category(item.categories, bounded(text, kMaxTextBytes));
        break;
      case Slot::kPublished:
        item.published = parse_feed_date(bounded(text, kMaxTextBytes));
        break;
      case Slot::kModified:
        item.updated = parse_feed_date(bounded(text, kMaxTextBytes));
        break;
      case Slot::kAuthorName:
        author_name_ = nonblank(text, kMaxTextBytes);
        break;
      default:
        break;
    }
  }

  void finish_item() {
    ParsedItem& item = item_.item;
    // An item without an id is named by its first address as written.
    if (item.identity.empty()) {
      const std::optional<std::string>& written = item_.url ? item_.url : item_.external_url;
      if (written) item.identity_link = *written;
    }
    for (auto* link : {&item_.url, &item_.external_url}) {
      if (*link) add_bounded(item.links, resolved(std::move(**link), document_address_));
    }
    // Without either, an id that is a web address is the item's address.
    if (item.links.empty() && is_web_address(item.identity)) item.links.push_back(item.identity);
    // Items that carry their text only as content show it as their summary.
    if (!item.summary) item.summary = item_.content_html ? std::move(item_.content_html) : std::move(item_.content_text);
    item.authors = item_.authors.names();
    if (item.authors.empty()) {
      if (known_feed_authors_) {
        if (!known_feed_authors_->empty()) item.authors.push_back(known_feed_authors_->front());
      } else {
        items_want_feed_authors_ = true;
      }
    }
    collector_.add(std::move(item), position_++);
  }

  std::string_view document_address_;
  std::optional<std::vector<std::string>> known_feed_authors_;
  std::vector<Frame> frames_;
  std::string refusal_;
  std::optional<std::string> version_;
  std::optional<std::string> title_;
  std::optional<std::string> home_page_;
  std::optional<std::string> feed_url_;
  Authors feed_authors_;
  std::optional<std::string> author_name_;
  ItemInProgress item_;
  bool items_want_feed_authors_ = false;
  ItemCollector collector_;
  std::size_t position_ = 0;
};

std::string describe_parse_error(std::string_view what, std::size_t offset, std::string_view text) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "JSON parse error: " + std::string(what) + " (line " + std::to_string(line) + ", column " +
         std::to_string(column) + ")";
}

// One reading of the whole document into the handler; a message when the
// document does not parse or passes a bound.
std::optional<std::string> read_into(std::string_view text, JsonFeedHandler& handler, std::string& buffer) {
  BoundedInsituStream stream(text, buffer.data());
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (!result) {
    const bool refused = result.Code() == rapidjson::kParseErrorTermination && !handler.refusal().empty();
    return describe_parse_error(refused ? handler.refusal() : rapidjson::GetParseError_En(result.Code()),
                                result.Offset(), text);
  }
  return std::nullopt;
}

}  // namespace

Outcome<ParsedFeed> read_json_feed(std::string_view bytes, std::string_view document_address) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string buffer(kMaxStringKept, '\0');
  JsonFeedHandler handler(document_address, std::nullopt);
  if (auto error = read_into(bytes, handler, buffer)) return Failure::of(std::move(*error));
  auto format = handler.format();
  if (!format) return Failure::of("not a feed: JSON document without a JSON Feed version");
  // Items before the feed's own authors are read again, now that those are
  // known, so that each item is kept or dropped as it will be delivered.
  std::vector<std::string> feed_authors = handler.feed_authors();
  if (handler.items_want_feed_authors() && !feed_authors.empty()) {
    JsonFeedHandler second(document_address, std::move(feed_authors));
    if (auto error = read_into(bytes, second, buffer)) return Failure::of(std::move(*error));
    return second.finish(std::move(*format));
  }
  return handler.finish(std::move(*format));
}

}  // namespace lumenor
