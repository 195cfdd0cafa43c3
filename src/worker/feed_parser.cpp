/*
 * Picks the JSON or XML reader for a document and converts the result to the view callers receive.
 * The first character after a byte order mark and white space decides: '{' or '[' means JSON,
 * anything else XML. A failure from the reader is passed on to the caller.
 */
#include "worker/feed_parser.h"

#include <utility>

#include "worker/parsed_feed.h"

namespace lumenor {

Outcome<ParsedFeed> read_feed(std::string_view bytes, std::string_view document_address) {
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Failure::of("empty document");
  if (text[first] == '{' || text[first] == '[') return read_json_feed(bytes, document_address);
  return read_xml_feed(bytes, document_address);
}

Outcome<RecognisedFeed> parse_feed_with_format(std::string_view bytes, std::string_view document_address) {
  auto parsed = read_feed(bytes, document_address);
  if (!parsed) return std::move(parsed).failure();
  // The format is moved out first because the next line gives up the whole parsed feed.
  std::string format = std::move(parsed->format);
  return RecognisedFeed{std::move(format), to_feed_view(std::move(parsed).value())};
}

Outcome<FeedView> parse_feed(std::string_view bytes, std::string_view document_address) {
  auto parsed = read_feed(bytes, document_address);
  if (!parsed) return std::move(parsed).failure();
  return to_feed_view(std::move(parsed).value());
}

}  // namespace lumenor
