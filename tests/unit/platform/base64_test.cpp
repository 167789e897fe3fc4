/*
 * Checks both Base64 forms in both directions. The standard decoder must refuse missing or
 * misplaced padding and foreign characters, while the URL decoder takes padded or unpadded text in
 * either alphabet; a refusal is an empty optional.
 */
#include <gtest/gtest.h>

#include "platform/base64.h"

namespace {

using platform::base64Decode;
using platform::base64Encode;
using platform::base64URLDecode;
using platform::base64URLEncode;
using platform::toBytes;

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(toBytes(plain)), encoded);
    EXPECT_EQ(base64Decode(encoded), toBytes(plain)) << encoded;
  }
}

TEST(Base64, StrictReading) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", " Zm9v", "Zm=v", "Zm9*", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64URL, NeverWritesPlusSlashOrPadding) {
  // These bits split into the sextets 62, 63, 62, 63, 15 and 32, so both characters that differ
  // between the alphabets occur.
  const platform::Bytes bytes{0xfb, 0xff, 0xbf, 0x3e};
  EXPECT_EQ(base64URLEncode(bytes), "-_-_Pg");
  EXPECT_EQ(base64URLEncode({}), "");
}

TEST(Base64URL, Reading) {
  const platform::Bytes expected{0xfb, 0xff, 0xbf, 0x3e};
  EXPECT_EQ(base64URLDecode("-_-_Pg"), expected);
  EXPECT_EQ(base64URLDecode("-_-_Pg=="), expected);
  EXPECT_EQ(base64URLDecode("+/+/Pg"), expected);
  EXPECT_EQ(base64URLDecode(""), platform::Bytes{});
  // The first leaves one character after a full group: six bits, too few for a byte.
  for (const char* bad : {"-_-_P", "-_-_Pg===", "-_ -_Pg", "-_-_\nPg", "-_=_Pg"}) {
    EXPECT_FALSE(base64URLDecode(bad).has_value()) << bad;
  }
}

}  // namespace
