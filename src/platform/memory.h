#pragma once

#include <cstddef>

namespace lumenor::platform {

// Gives the memory pages that lie wholly inside [begin, begin + size) back to
// the system while keeping the range mapped: for buffers read once from
// front to back, whose read part is no longer needed. What those pages hold
// afterwards is unspecified.
void discard_pages(void* begin, std::size_t size);

// Asks the system to back [begin, begin + size) with large pages where it
// can, before the range is first written: filling a buffer of tens of
// megabytes then takes a few dozen page faults instead of thousands. Only
// the whole large pages inside the range are asked for, so a small buffer is
// left as it is.
void prefer_large_pages(void* begin, std::size_t size);

}  // namespace lumenor::platform
