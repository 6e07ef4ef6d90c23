#include "ymradb/util/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ymradb::util {

namespace {

// The advice over the whole `unit`-sized pages inside the range only: it must not reach memory
// the range does not own.
void advise_inside(const void* data, std::size_t bytes, std::uintptr_t unit, int advice) {
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + unit - 1) & ~(unit - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(unit - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (data == nullptr || bytes < 2 * kHuge) return;
  advise_inside(data, bytes, kHuge, MADV_HUGEPAGE);
}

void populate(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (data == nullptr || page == 0) return;
  advise_inside(data, bytes, page, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace ymradb::util
