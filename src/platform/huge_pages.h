#pragma once

// Memory for large buffers that are written whole soon after they are made, such as a
// framebuffer or the bodies of an update: mapped at a 2 MiB boundary and offered to the
// kernel for transparent huge pages, so that its first touch costs one fault every 2 MiB
// rather than one every 4 KiB. On a virtual machine a fault is dear: 8 MiB of fresh 4 KiB
// pages took 20-27 ms to touch here, in huge pages half a millisecond. Where the kernel has
// huge pages off or none free, small pages serve. Smaller buffers come from the heap.

#include <cstddef>
#include <memory>
#include <new>

namespace platform {

// Allocations of at least this many bytes are mapped; smaller ones come from the heap.
inline constexpr std::size_t kHugePageSize = 2u << 20;

// Zero-filled memory of `bytes` (best at least kHugePageSize) at a 2 MiB boundary, mapped in
// whole huge pages, so up to 2 MiB less 1 byte beyond `bytes` may be held once touched;
// throws std::bad_alloc.
void* mapHugePages(std::size_t bytes);
// Gives back a mapping of `bytes` made by mapHugePages.
void unmapHugePages(void* memory, std::size_t bytes) noexcept;

// A standard allocator over mapHugePages for containers that may grow large.
template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePageSize) return std::allocator<T>().allocate(count);
    return static_cast<T*>(mapHugePages(bytes));
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePageSize) return std::allocator<T>().deallocate(memory, count);
    unmapHugePages(memory, bytes);
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace platform
