#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {
namespace {

// Only a whole 2 MiB of a mapping can be a huge page, so mappings are made of whole ones: a
// 1080p picture is 3.96 of them, and its last 2 MiB in small pages would cost 500 faults.
std::size_t wholeHugePages(std::size_t bytes) { return (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize; }

}  // namespace

void* mapHugePages(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(-1) - 2 * kHugePageSize) throw std::bad_alloc();
  const std::size_t length = wholeHugePages(bytes);
  // Room for the boundary, cut off again on both sides once it is known.
  void* mapped = ::mmap(nullptr, length + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = (start + kHugePageSize - 1) & ~std::uintptr_t{kHugePageSize - 1};
  if (aligned > start) ::munmap(mapped, aligned - start);
  const auto end = start + length + kHugePageSize;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // Only advice: where huge pages are off or none is free, small pages serve.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmapHugePages(void* memory, std::size_t bytes) noexcept {
  if (memory != nullptr) ::munmap(memory, wholeHugePages(bytes));
}

}  // namespace platform
