// Any bytes given to the feed parser: a view or a failure, never a crash,
// and a view's JSON form reads back as the same view. Wherever the one-pass
// XML reader takes the bytes, its events are libxml2's.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "round_trip.h"
#include "support/xml_events.h"
#include "worker/feed_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto view = lumenor::parse_feed(bytes);
  if (view) lumenor::fuzz::expect_reads_back(*view, lumenor::Layout::Compact);
  const auto comparison = lumenor::testing::compare_plain_reading(bytes);
  if (!comparison.difference.empty()) {
    std::fprintf(stderr, "%s\n", comparison.difference.c_str());
    std::abort();
  }
  return 0;
}
