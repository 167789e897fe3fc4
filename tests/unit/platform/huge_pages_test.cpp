// Memory for large buffers: at a huge-page boundary, zero-filled and usable to its last byte,
// mapped in whole huge pages and given back whole.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/huge_pages.h"

namespace platform {
namespace {

bool aligned(const void* memory) { return reinterpret_cast<std::uintptr_t>(memory) % kHugePageSize == 0; }

TEST(HugePages, MappedAtABoundaryInWholeHugePagesAndGivenBackWhole) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Exactly one huge page, one byte more, and a 1080p picture (3.96 huge pages).
  for (const std::size_t bytes : {kHugePageSize, kHugePageSize + 1, std::size_t{1920 * 1080 * 4}}) {
    auto* memory = static_cast<std::uint8_t*>(mapHugePages(bytes));
    EXPECT_TRUE(aligned(memory)) << bytes;
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[bytes - 1], 0);
    memory[bytes - 1] = 1;
    const std::size_t whole = (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
    std::vector<unsigned char> resident(whole / page);
    EXPECT_EQ(::mincore(memory, whole, resident.data()), 0) << bytes << ": mapped to the end of its last huge page";
    unmapHugePages(memory, bytes);
    errno = 0;
    EXPECT_EQ(::mincore(memory, whole, resident.data()), -1) << bytes << ": part of it is still mapped";
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(HugePages, TheAllocatorMapsLargeBuffersAndMovesSmallOnesIntoThem) {
  std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> pixels(16, 7);
  pixels.resize(1920 * 1080, 9);
  EXPECT_TRUE(aligned(pixels.data()));
  EXPECT_EQ(pixels[15], 7u) << "kept across the move into mapped memory";
  EXPECT_EQ(pixels.back(), 9u);
}

}  // namespace
}  // namespace platform
