/*
 * Checks that integers are read and appended least significant byte first, and that a read not
 * wholly inside the buffer yields no value.
 */
#include <gtest/gtest.h>

#include "platform/little_endian.h"

namespace {

using platform::Bytes;
namespace Wire = tunnel::Wire;

TEST(Wire, LittleEndianReaders) {
  const Bytes four{0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(Wire::u32(four, 0), 1u);
  // Offset 1 would need bytes 1 to 4, but the last index is 3.
  EXPECT_FALSE(Wire::u32(four, 1).has_value());
  EXPECT_FALSE(Wire::u32(four, -1).has_value());
  const Bytes longer{0xff, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(Wire::u32(platform::ByteView(longer).subspan(1), 0), 2u);
  const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Wire::u64(eight, 0), 0x0807060504030201ull);
  EXPECT_FALSE(Wire::u64(eight, 1).has_value());
}

TEST(Wire, WritersRoundTrip) {
  Bytes out;
  Wire::appendU32(out, 0xdeadbeef);
  Wire::appendU64(out, 0x0102030405060708ull);
  EXPECT_EQ(Wire::u32(out, 0), 0xdeadbeefu);
  // The 64-bit value follows the four bytes of the first.
  EXPECT_EQ(Wire::u64(out, 4), 0x0102030405060708ull);
}

}  // namespace
