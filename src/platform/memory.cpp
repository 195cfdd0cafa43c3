#include "platform/memory.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace lumenor::platform {
namespace {

std::size_t page_size() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// The large page size of the common 64-bit processors.
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

// The whole pages of `page` bytes inside [begin, begin + size); empty when
// there is none.
struct PageRange {
  void* start;
  std::size_t size;
};
PageRange whole_pages(void* begin, std::size_t size, std::uintptr_t page) {
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + size) / page * page;
  return last > first ? PageRange{reinterpret_cast<void*>(first), last - first} : PageRange{nullptr, 0};
}

}  // namespace

void discard_pages(void* begin, std::size_t size) {
  static const std::size_t page = page_size();
  const PageRange pages = whole_pages(begin, size, page);
  if (pages.size == 0) return;
#if defined(_WIN32)
  VirtualAlloc(pages.start, pages.size, MEM_RESET, PAGE_READWRITE);
#else
  ::madvise(pages.start, pages.size, MADV_DONTNEED);
#endif
}

void prefer_large_pages(void* begin, std::size_t size) {
#if defined(_WIN32) || !defined(MADV_HUGEPAGE)
  // Windows gives large pages only to a process holding a privilege that a
  // reader does not hold.
  (void)begin;
  (void)size;
#else
  const PageRange pages = whole_pages(begin, size, kLargePage);
  if (pages.size != 0) ::madvise(pages.start, pages.size, MADV_HUGEPAGE);
#endif
}

}  // namespace lumenor::platform
