// Any bytes given to the feed parser: a view or a failure, never a crash,
// and a view's JSON form reads back as the same view. Wherever the one-pass
// XML reader takes the bytes, its events are libxml2's; and the XML reading
// gives libxml2's events and refusals whichever reader takes the bytes, with
// a handler that reads to the end and with one that stops early. The bytes
// and every parsed title and summary read as HTML give valid UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "round_trip.h"
#include "support/xml_events.h"
#include "text/html_text.h"
#include "text/utf8.h"
#include "worker/feed_parser.h"

namespace {

void expect_valid_text(const std::string& text) {
  if (lumenor::is_valid_utf8(text)) return;
  std::fprintf(stderr, "HTML text is not valid UTF-8\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  expect_valid_text(lumenor::html_to_text(bytes));
  auto view = lumenor::parse_feed(bytes);
  if (view) {
    lumenor::fuzz::expect_reads_back(*view, lumenor::Layout::Compact);
    for (const lumenor::EntryView& entry : view->entries) {
      expect_valid_text(lumenor::html_to_line(entry.title));
      expect_valid_text(lumenor::html_to_text(entry.summary));
    }
  }
  constexpr std::size_t kStartsBeforeStopping = 3;
  for (const std::size_t done_after : {std::numeric_limits<std::size_t>::max(), kStartsBeforeStopping}) {
    const auto comparison = lumenor::testing::compare_xml_paths(bytes, done_after);
    if (!comparison.difference.empty()) {
      std::fprintf(stderr, "%s\n", comparison.difference.c_str());
      std::abort();
    }
  }
  return 0;
}
