#pragma once
// Large working arrays (a rebuild's slot lists, page buffers) are filled once, front to back. Fresh
// anonymous memory takes one fault per 4 KiB page as it is first touched, which on a virtual
// machine costs more than filling the array; huge pages take one per 2 MiB.
#include <cstddef>
#include <vector>

namespace ymradb::util {

// A hint that [data, data + bytes) should be backed by huge pages; does nothing for small ranges
// or where the kernel does not offer them.
void advise_huge_pages(const void* data, std::size_t bytes);

// Takes the first-touch faults of [data, data + bytes) now (whole pages inside the range), so that
// a thread filling the range later does not; nothing where the kernel cannot. Writes nothing the
// range holds: pages not touched yet read as zero either way.
void populate(void* data, std::size_t bytes);

// reserve(n), then the hint over the reserved storage (before anything touches it).
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace ymradb::util
