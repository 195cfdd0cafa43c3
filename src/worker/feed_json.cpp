// JSON Feed 1.0 and 1.1 documents into a ParsedFeed.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <libxml/uri.h>

#include "worker/feed_dates.h"
#include "worker/parsed_feed.h"

namespace lumenor {
namespace {

constexpr std::string_view kVersionPrefixes[] = {"https://jsonfeed.org/version/", "http://jsonfeed.org/version/"};
constexpr std::string_view kBareVersions[] = {"1", "1.0", "1.1"};
constexpr std::size_t kMaxVersionInFormat = 8;

// Iterative parsing keeps deeply nested input off the call stack; numbers are
// kept as written so that a numeric id reads back exactly. Parsing in place
// (in a copy of the bytes) spares a copy of every string.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;

using Value = rapidjson::Value;

// Returns null for a missing name and for a value that is not an object, so callers can pass the
// document root or an array element unchecked. The result points into the document, which still
// owns it.
const Value* member(const Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto found = object.FindMember(name);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// kParseNumbersAsStringsFlag delivers numbers as strings, so an id of 42 reads as "42". Booleans,
// nulls, arrays and objects count as absent, and longer text is cut at limit.
std::optional<std::string> string_member(const Value& object, const char* name, std::size_t limit = kMaxTextBytes) {
  const Value* value = member(object, name);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  std::string text;
  append_bounded(text, std::string_view(value->GetString(), value->GetStringLength()), limit);
  return text;
}

// Titles, summaries and addresses that are empty count as absent.
std::optional<std::string> nonempty_member(const Value& object, const char* name,
                                           std::size_t limit = kMaxTextBytes) {
  auto text = string_member(object, name, limit);
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return text;
}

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

void add_link(std::vector<std::string>& links, const Value& object, const char* name, std::string_view base) {
  if (auto link = nonempty_member(object, name)) add_bounded(links, resolved(std::move(*link), base));
}

// "authors" (1.1) or else "author" (1.0); only named authors count.
std::vector<std::string> authors_of(const Value& object) {
  std::vector<std::string> names;
  if (const Value* authors = member(object, "authors"); authors != nullptr && authors->IsArray()) {
    for (const Value& author : authors->GetArray()) {
      if (auto name = nonempty_member(author, "name")) add_bounded(names, std::move(*name));
    }
    // An "authors" array without one usable name falls through to "author".
    if (!names.empty()) return names;
  }
  if (const Value* author = member(object, "author")) {
    if (auto name = nonempty_member(*author, "name")) names.push_back(std::move(*name));
  }
  return names;
}

// An unreadable date is treated the same as a missing one.
std::optional<Timestamp> date_member(const Value& object, const char* name) {
  const auto text = string_member(object, name);
  return text ? parse_feed_date(*text) : std::nullopt;
}

ParsedItem read_item(const Value& object, const std::vector<std::string>& feed_authors, std::string_view base) {
  ParsedItem item;
  item.identity = string_member(object, "id").value_or("");
  item.title = nonempty_member(object, "title");
  add_link(item.links, object, "url", base);
  add_link(item.links, object, "external_url", base);
  // Without either, an id that is a web address is the item's address.
  if (item.links.empty() && is_web_address(item.identity)) item.links.push_back(item.identity);
  item.summary = nonempty_member(object, "summary", kMaxSummaryBytes);
  item.authors = authors_of(object);
  // Only the first feed author is passed on, and only to an item that names none.
  if (item.authors.empty() && !feed_authors.empty()) item.authors.push_back(feed_authors.front());
  if (const Value* tags = member(object, "tags"); tags != nullptr && tags->IsArray()) {
    for (const Value& tag : tags->GetArray()) {
      if (!tag.IsString()) continue;
      std::string term;
      append_bounded(term, std::string_view(tag.GetString(), tag.GetStringLength()), kMaxTextBytes);
      // Tags go in document order, which matters once the list is full: add_category then replaces
      // or drops entries.
      add_category(item.categories, std::move(term));
    }
  }
  item.published = date_member(object, "date_published");
  item.updated = date_member(object, "date_modified");
  return item;
}

// Returns the format label, or nothing when the document is not a JSON Feed. A bare "1.1" gives
// "JSON Feed 1.1".
std::optional<std::string> json_feed_format(const Value& document) {
  const auto version = string_member(document, "version");
  if (!version) return std::nullopt;
  // Some publishers write the bare version number.
  for (std::string_view bare : kBareVersions) {
    if (*version == bare) return "JSON Feed " + std::string(bare);
  }
  for (std::string_view prefix : kVersionPrefixes) {
    if (!version->starts_with(prefix)) continue;
    // Takes up to eight characters after the prefix and keeps digits and points, so "1.1/" becomes
    // "1.1". With nothing left, the label has no number.
    std::string number = version->substr(prefix.size(), kMaxVersionInFormat);
    number.erase(std::remove_if(number.begin(), number.end(), [](char c) { return (c < '0' || c > '9') && c != '.'; }),
                 number.end());
    return number.empty() ? "JSON Feed" : "JSON Feed " + number;
  }
  return std::nullopt;
}

std::string describe_parse_error(const rapidjson::Document& document, std::string_view text) {
  const std::size_t offset = std::min(document.GetErrorOffset(), text.size());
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
  return std::string("JSON parse error: ") + rapidjson::GetParseError_En(document.GetParseError()) + " (line " +
         std::to_string(line) + ", column " + std::to_string(column) + ")";
}

}  // namespace

Outcome<ParsedFeed> read_json_feed(std::string_view bytes, std::string_view document_address) {
  // The mark is removed before the copy, so error offsets in buffer match positions in bytes.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // The document's strings point into this buffer; a zero byte ends the text.
  std::string buffer(bytes);
  rapidjson::Document document;
  // buffer must not change or go away while document is in use; it is declared first, so it is
  // destroyed last.
  document.ParseInsitu<kParseFlags>(buffer.data());
  // Parsing in place may have overwritten buffer, so the error position is worked out from bytes.
  if (document.HasParseError()) return Failure::of(describe_parse_error(document, bytes));
  // An array at the top level parses without error and is turned away here, because member() finds
  // no version in it.
  auto format = json_feed_format(document);
  if (!format) return Failure::of("not a feed: JSON document without a JSON Feed version");

  ParsedFeed feed;
  feed.format = std::move(*format);
  feed.title = nonempty_member(document, "title", kMaxFeedTitleBytes);
  add_link(feed.links, document, "home_page_url", document_address);
  add_link(feed.links, document, "feed_url", document_address);
  std::vector<std::string> feed_authors = authors_of(document);
  for (std::string& name : feed_authors) name.resize(std::min(name.size(), kMaxFeedTitleBytes));
  ItemCollector collector;
  std::size_t position = 0;
  if (const Value* items = member(document, "items"); items != nullptr && items->IsArray()) {
    for (const Value& item : items->GetArray()) {
      // Entries that are not objects are skipped without using up a position, so positions run 0,
      // 1, 2 without gaps over the items added.
      if (item.IsObject()) collector.add(read_item(item, feed_authors, document_address), position++);
    }
  }
  collector.move_into(feed, [](std::size_t kept_position) { return kept_position; });
  return feed;
}

}  // namespace lumenor
