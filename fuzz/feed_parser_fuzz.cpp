// Any bytes given to the feed parser: a view or a failure, never a crash,
// and a view's JSON form reads back as the same view.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "round_trip.h"
#include "worker/feed_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto view = lumenor::parse_feed(std::string_view(reinterpret_cast<const char*>(data), size));
  if (view) lumenor::fuzz::expect_reads_back(*view, lumenor::Layout::Compact);
  return 0;
}
