// Any bytes given to a record reader (LUMENOR_FUZZ_RECORD names the record):
// a record or a failure, never a crash, and a record read once is written in
// either layout and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "round_trip.h"

using Record = lumenor::LUMENOR_FUZZ_RECORD;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = lumenor::from_json<Record>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  for (lumenor::Layout layout : {lumenor::Layout::Pretty, lumenor::Layout::Compact}) {
    lumenor::fuzz::expect_reads_back(*record, layout);
  }
  return 0;
}
