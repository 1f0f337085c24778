#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace base {

// Asks the kernel to back a large block that was just allocated and not yet written with
// huge pages where it can. A fresh block from the allocator comes as pages that fault in one
// by one on first write: 24576 faults for a 96 MB picture cost more than decoding it, while
// 2 MiB pages need 48. Only advice: where the kernel does not follow it nothing changes.
inline void AdviseHugePages(void* block, std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < 2 * kHugePage) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace base
