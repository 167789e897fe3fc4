/*
 * Checks the Base32 encoder against known vectors, then its output length for inputs of 0 to 40
 * bytes.
 */
#include <gtest/gtest.h>

#include "platform/base32.h"

namespace {

// RFC 4648 section 10, in lower case and without padding.
TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "my"},           {"fo", "mzxq"},           {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(platform::Base32::encode(platform::toBytes(plain)), encoded);
  }
}

TEST(Base32, LengthIsCeilingOfEightNOverFive) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const platform::Bytes bytes(n, 0xff);
    EXPECT_EQ(platform::Base32::encode(bytes).size(), (8 * n + 4) / 5) << n;
  }
  // 128 one bits fill 25 groups of five, each a 7; the last three, padded to 11100, give 28,
  // written 4.
  EXPECT_EQ(platform::Base32::encode(platform::Bytes(16, 0xff)), "77777777777777777777777774");
}

}  // namespace
