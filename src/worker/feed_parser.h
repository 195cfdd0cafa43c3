#pragma once

// Feed documents (RSS, Atom, JSON Feed) into the program's FeedView.

#include <string>
#include <string_view>

#include "models/outcome.h"
#include "models/records.h"

namespace lumenor {

// Turns the raw bytes of one feed document into a FeedView; a document that is
// not a recognised feed fails with the parser's own message (one message, no
// context). Relative links are resolved against the document's own address.
Outcome<FeedView> parse_feed(std::string_view bytes, std::string_view document_address = {});

// The same, with the name of the format that was recognised ("RSS 2.0",
// "Atom 1.0", "JSON Feed 1.1", ...), for tools.
struct RecognisedFeed {
  std::string format;
  FeedView view;
};
Outcome<RecognisedFeed> parse_feed_with_format(std::string_view bytes, std::string_view document_address = {});

}  // namespace lumenor
