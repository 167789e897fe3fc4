/*
 * Checks how short codes stand for links: registering a link returns its code, and looking the
 * code up gives the link back until it expires, is withdrawn or is replaced. Time is passed in as
 * a plain number, so expiry is tested without waiting.
 */
#include "signaling-server/pairing_codes.h"

#include <gtest/gtest.h>

namespace {

using signaling_server::PairingCodes;

TEST(PairingCodes, AnOwnerKeepsItsNewestCodesAndEachLinkOne) {
  PairingCodes codes(PairingCodes::Limits{});
  std::vector<std::string> mine;
  // The default limit is four codes for each owner, so the fifth and sixth push out the first two.
  // With the other owner's code that makes five.
  for (int i = 0; i < 6; ++i) mine.push_back(*codes.registerLink("link " + std::to_string(i), "owner", 0));
  const auto theirs = *codes.registerLink("their link", "other", 0);
  EXPECT_EQ(codes.size(), 5u);
  EXPECT_FALSE(codes.lookUp(mine[0], 1));
  EXPECT_FALSE(codes.lookUp(mine[1], 1));
  for (int i = 2; i < 6; ++i) EXPECT_EQ(codes.lookUp(mine[i], 1), "link " + std::to_string(i));
  EXPECT_EQ(codes.lookUp(theirs, 1), "their link");

  // A link registered again gets a new code and gives up its old one, still one of four.
  const auto again = *codes.registerLink("link 5", "owner", 2);
  EXPECT_FALSE(codes.lookUp(mine[5], 3));
  EXPECT_EQ(codes.lookUp(again, 3), "link 5");
  // The new code took the place of the link's own old one, so the owner's oldest remaining code
  // was not pushed out.
  EXPECT_EQ(codes.lookUp(mine[2], 3), "link 2");
  EXPECT_EQ(codes.size(), 5u);
}

TEST(PairingCodes, LinksPastTheSizeLimitGetNoCode) {
  PairingCodes codes(PairingCodes::Limits{});
  EXPECT_TRUE(codes.registerLink(std::string(4096, 'l'), "owner", 0));
  EXPECT_FALSE(codes.registerLink(std::string(4097, 'l'), "owner", 0));
  EXPECT_EQ(codes.size(), 1u);
}

TEST(PairingCodes, OnlyItsOwnerWithdrawsACodeAndExpiredOnesLeaveRoom) {
  PairingCodes::Limits limits;
  limits.codeLifetime = 10;
  limits.codesPerOwner = 1;
  PairingCodes codes(limits);
  const auto code = *codes.registerLink("link", "owner", 0);
  EXPECT_FALSE(codes.revoke("link", "stranger"));
  EXPECT_EQ(codes.lookUp(code, 1), "link");
  EXPECT_TRUE(codes.revoke("link", "owner"));
  EXPECT_FALSE(codes.lookUp(code, 1));

  const auto lived = *codes.registerLink("link", "owner", 0);
  // Registered at 0 with a lifetime of 10, the code is already gone at 10 itself.
  EXPECT_FALSE(codes.lookUp(lived, 10));
  EXPECT_EQ(codes.size(), 0u);
}

}  // namespace
