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

}  // namespace

void discard_pages(void* begin, std::size_t size) {
  static const std::size_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + size) / page * page;
  if (last <= first) return;
#if defined(_WIN32)
  VirtualAlloc(reinterpret_cast<void*>(first), last - first, MEM_RESET, PAGE_READWRITE);
#else
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#endif
}

void prefer_large_pages(void* begin, std::size_t size) {
#if defined(_WIN32) || !defined(MADV_HUGEPAGE)
  // Windows gives large pages only to a process holding a privilege that a
  // reader does not hold.
  (void)begin;
  (void)size;
#else
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (start + kLargePage - 1) / kLargePage * kLargePage;
  const std::uintptr_t last = (start + size) / kLargePage * kLargePage;
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace lumenor::platform
