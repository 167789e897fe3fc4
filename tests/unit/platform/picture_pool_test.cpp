/*
 * Follows pictures through a fixed-size pool: taken, published as a shared handle, and returned
 * when the last handle goes, which calls the callback given to the pool. A picture may also
 * outlive its pool, and then the callback stays silent.
 */
#include "platform/x11/picture_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::x11::PicturePool;

TEST(PicturePool, HandsOutItsPicturesOnlyAndTakesThemBackRingingEachReturn) {
  int returns = 0;
  PicturePool pool(64, 32, 2, [&] { ++returns; });
  std::vector<platform::video::Picture> out;
  for (int i = 0; i < 2; ++i) {
    auto picture = pool.take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 64);
    out.push_back(pool.publish(std::move(picture)));
  }
  EXPECT_EQ(pool.available(), 0u);
  EXPECT_FALSE(pool.take()) << "no picture beyond the pool's";
  const auto* first = out[0].get();
  out[0].reset();
  EXPECT_EQ(returns, 1);
  EXPECT_EQ(pool.available(), 1u);
  auto again = pool.take();
  EXPECT_EQ(again.get(), first) << "a returned picture is reused, not a new one made";
  out.push_back(pool.publish(std::move(again)));
  out.clear();
  // One return from the reset above and two from clearing the vector.
  EXPECT_EQ(returns, 3);
}

TEST(PicturePool, APictureThatOutlivesItsPoolIsFreedWithoutRinging) {
  int returns = 0;
  // Declared outside the block so that it outlives the pool.
  platform::video::Picture kept;
  {
    PicturePool pool(16, 16, 1, [&] { ++returns; });
    kept = pool.publish(pool.take());
  }
  kept.reset();  // the sanitizer build sees a leak or a use after free here
  EXPECT_EQ(returns, 0);
}

}  // namespace
