// The store of an update's bodies: what is taken stays apart and untouched until the store is
// cleared, blocks are used again by the next update, and no more than the kept limit
// outlives one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "rfb/body_store.h"

namespace {

using rfb::BodyStore;
constexpr std::size_t kMiB = 1u << 20;

TEST(BodyStore, BodiesStayApartUntilClearedAndBlocksAreUsedAgain) {
  BodyStore store;
  // The second does not fit beside the first; the third fits beside the second; the fourth
  // is larger than a block and gets its own.
  const std::size_t sizes[] = {3 * kMiB, 2 * kMiB, 1 * kMiB, 5 * kMiB, 0};
  std::vector<std::span<std::uint8_t>> bodies;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    bodies.push_back(store.take(sizes[i]));
    ASSERT_EQ(bodies.back().size(), sizes[i]);
    std::ranges::fill(bodies.back(), static_cast<std::uint8_t>(i + 1));
  }
  for (std::size_t i = 0; i < bodies.size(); ++i)
    EXPECT_TRUE(std::ranges::all_of(bodies[i], [&](std::uint8_t b) { return b == i + 1; })) << "body " << i;
  EXPECT_EQ(store.capacity(), 2 * BodyStore::kBlockSize + 5 * kMiB);

  store.clear();
  for (const auto size : sizes) store.take(size);
  EXPECT_EQ(store.capacity(), 2 * BodyStore::kBlockSize + 5 * kMiB) << "the next update needed no new block";
}

TEST(BodyStore, OnlyTheKeptLimitOutlivesAnUpdate) {
  BodyStore store;
  for (int i = 0; i < 12; ++i) store.take(BodyStore::kBlockSize);
  EXPECT_EQ(store.capacity(), 12 * BodyStore::kBlockSize);
  store.clear();
  EXPECT_EQ(store.capacity(), BodyStore::kKeptLimit);
  // One body of the whole kept limit and more.
  store.take(BodyStore::kKeptLimit + 1);
  store.clear();
  EXPECT_LE(store.capacity(), BodyStore::kKeptLimit);
}

}  // namespace
