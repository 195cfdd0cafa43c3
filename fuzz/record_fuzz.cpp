// Any bytes given to a record reader (LUMENOR_FUZZ_RECORD names the record):
// a record or a failure, never a crash, and a record read once is written in
// either layout and read back unchanged. The feed cache is also read the way
// start-up reads it, in place, which must accept exactly the same records.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "models/feed_cache_text.h"

#include "round_trip.h"

using Record = lumenor::LUMENOR_FUZZ_RECORD;

// A template, so that the comparison is compiled for the feed cache alone.
template <class T>
void expect_start_up_agrees(std::string_view text, const lumenor::Outcome<T>& record) {
  if constexpr (std::is_same_v<T, lumenor::FeedCache>) {
    auto at_start_up = lumenor::read_feed_cache_text(std::string(text));
    if (at_start_up.has_value() != record.ok() || (at_start_up && !(*at_start_up == *record))) {
      std::fprintf(stderr, "start-up reading and the record reader disagree\n");
      std::abort();
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = lumenor::from_json<Record>(text);
  expect_start_up_agrees(text, record);
  if (!record) return 0;
  for (lumenor::Layout layout : {lumenor::Layout::Pretty, lumenor::Layout::Compact}) {
    lumenor::fuzz::expect_reads_back(*record, layout);
  }
  return 0;
}
