/*
 * Checks which typed texts become a nine-digit pairing code, then the default signaling address
 * and the pairing errors. Parsing returns an optional, so unusable input shows as an empty result
 * and not as an exception.
 */
#include <gtest/gtest.h>

#include "tunnel/signaling/pairing_code.h"
#include "tunnel/signaling/pairing_code_error.h"

namespace {

using tunnel::PairingCode;

TEST(PairingCode, TypedFormsNormalise) {
  // Spaces, including U+00A0 and U+3000, and ASCII hyphens are dropped wherever they stand, even
  // doubled or at the ends.
  for (const char* typed : {"123456789", "123 456 789", "123-456-789", "\t123 456-789\n", "  123456789\r\n",
                            "1 2 3\u00A04 5 6\u3000789", "--123---456789--"}) {
    const auto code = PairingCode::parse(typed);
    ASSERT_TRUE(code) << typed;
    EXPECT_EQ(code->digits(), "123456789");
    EXPECT_EQ(code->formatted(), "123 456 789");
  }
  // Leading zeros survive, so the code has to be kept as text and not as a number.
  EXPECT_EQ(PairingCode::parse("000000007")->formatted(), "000 000 007");
}

TEST(PairingCode, OtherInputGivesNoCode) {
  // Only ASCII digits count: the Arabic-Indic entry has nine digits, three of them not ASCII, and
  // still fails.
  for (const char* bad : {"12345678", "1234567890", "12345678a", "123.456.789", "123_456_789",
                          "123\u2013456\u2013789",  // en dashes
                          "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19",  // full-width digits
                          "\u0661\u0662\u0663456789",  // Arabic-Indic digits
                          "123456789\xFF", "", " - "}) {
    EXPECT_FALSE(PairingCode::parse(bad)) << bad;
  }
}

TEST(PairingCode, DefaultSignalingURL) {
  const auto& url = PairingCode::defaultSignalingURL();
  EXPECT_EQ(url.scheme(), "wss");
  EXPECT_FALSE(url.host().empty());
  EXPECT_TRUE(url.text().ends_with("/zezudazudo/signal")) << url.text();
}

TEST(PairingCodeError, CasesAreEqualByCaseAndNamedByIt) {
  using tunnel::PairingCodeError;
  EXPECT_EQ(PairingCodeError::unavailable(), PairingCodeError::unavailable());
  EXPECT_FALSE(PairingCodeError::unavailable() == PairingCodeError::rateLimited());
  EXPECT_STREQ(PairingCodeError::invalidOrExpired().what(), "invalidOrExpired");
}

}  // namespace
