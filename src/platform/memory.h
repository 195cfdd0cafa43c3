#pragma once

#include <cstddef>

namespace lumenor::platform {

// Gives the memory pages that lie wholly inside [begin, begin + size) back to
// the system while keeping the range mapped: for buffers read once from
// front to back, whose read part is no longer needed. What those pages hold
// afterwards is unspecified.
void discard_pages(void* begin, std::size_t size);

}  // namespace lumenor::platform
