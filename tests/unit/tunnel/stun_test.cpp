/*
 * Tests the STUN side of the tunnel socket: building a binding request, telling STUN from tunnel
 * datagrams, and reading the mapped address out of a success response. The published samples come
 * first, then hand-built messages that damage one property at a time. The classifier looks only at
 * the header, while parseResponse also checks the message type and walks the attributes, so a
 * datagram can pass the first and fail the second.
 */
#include <gtest/gtest.h>

#include "support/hex.h"
#include "tunnel/stun.h"

namespace {

using platform::Bytes;
using testing_support::fromHex;
namespace STUN = tunnel::STUN;

// RFC 5769 sections 2.1 to 2.3.
const Bytes kSampleRequest = fromHex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a6836765920202000080014"
    "9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
const Bytes kSampleIPv4Response = fromHex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200008"
    "0001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
const Bytes kSampleIPv6Response = fromHex(
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200014"
    "0002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275"
    "bfe3ed4180280004c8fb0b4c");
// Bytes 8 to 19 of all three samples, right after the cookie.
const Bytes kSampleTransaction = fromHex("b7e7a701bc34d686fa87dfae");

TEST(STUN, Rfc5769Samples) {
  struct Case {
    const char* name;
    // A reference is enough, because the samples have static storage and outlive the table.
    const Bytes& message;
    const char* mapped;  // nullptr: no result
  };
  const Case cases[] = {
      {"request", kSampleRequest, nullptr},
      {"IPv4 response", kSampleIPv4Response, "192.0.2.1:32853"},
      {"IPv6 response", kSampleIPv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(STUN::isSTUN(c.message)) << c.name;
    const auto response = STUN::parseResponse(c.message);
    // The request is valid STUN but not a response, so it must give no result at all.
    ASSERT_EQ(response.has_value(), c.mapped != nullptr) << c.name;
    if (!response) continue;
    EXPECT_EQ(response->address.description(), c.mapped);
    EXPECT_EQ(Bytes(response->transaction.begin(), response->transaction.end()), kSampleTransaction);
  }
  EXPECT_TRUE(STUN::parseResponse(kSampleIPv4Response)->address.isIPv4());
}

TEST(STUN, Request) {
  // With no attributes the request is the bare 20-byte header: type 0001, length 0, the cookie and
  // the 12-byte transaction.
  const Bytes request = STUN::request(kSampleTransaction);
  EXPECT_EQ(testing_support::toHex(request), "000100002112a442b7e7a701bc34d686fa87dfae");
  EXPECT_TRUE(STUN::isSTUN(request));
  EXPECT_FALSE(STUN::parseResponse(request));
}

TEST(STUN, Classifier) {
  Bytes header = fromHex("010100002112a442000000000000000000000000");
  EXPECT_TRUE(STUN::isSTUN(header));
  // One byte less than the 20-byte header is refused even though the type and cookie are intact.
  EXPECT_FALSE(STUN::isSTUN(platform::ByteView(header).first(19)));
  Bytes high = header;
  // 0x40 sets one of the two top bits of the first byte, which are zero in STUN.
  high[0] = 0x40;
  EXPECT_FALSE(STUN::isSTUN(high));
  Bytes cookie = header;
  cookie[7] = 0x43;
  EXPECT_FALSE(STUN::isSTUN(cookie));
  // A tunnel datagram whose bytes 4 to 7 happen to be the cookie passes the classifier.
  Bytes tunnelLookalike(29, 0);
  // 0x03 leaves the top two bits clear, so the cookie decides. The parser still refuses it: the
  // message type reads 03 00 instead of 01 01.
  tunnelLookalike[0] = 0x03;
  std::copy_n(header.begin() + 4, 4, tunnelLookalike.begin() + 4);
  EXPECT_TRUE(STUN::isSTUN(tunnelLookalike));
  EXPECT_FALSE(STUN::parseResponse(tunnelLookalike));
  // A relayed wrapper never does.
  Bytes relayed = tunnelLookalike;
  // 0xF0 has both top bits set, so the first byte alone rules it out, whatever bytes 4 to 7 hold.
  relayed[0] = 0xF0;
  EXPECT_FALSE(STUN::isSTUN(relayed));
}

// A success response with transaction 00 01 02 ... 0b and the given attributes.
Bytes response(const std::string& attributesHex, int lengthAdjust = 0) {
  const Bytes attributes = fromHex(attributesHex);
  const int length = static_cast<int>(attributes.size()) + lengthAdjust;
  Bytes out{0x01, 0x01, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x21, 0x12, 0xa4, 0x42};
  for (int i = 0; i < 12; ++i) out.push_back(static_cast<std::uint8_t>(i));
  platform::append(out, attributes);
  return out;
}

// 198.51.100.9:40000 as MAPPED-ADDRESS and XOR-MAPPED-ADDRESS (port ^ 2112, address ^ cookie).
const std::string kMapped = "00010008 0001 9c40 c6336409";
// The port is 9c40 ^ 2112 = bd52 and the address c6336409 ^ 2112a442 = e721c04b.
const std::string kXorMapped = "00200008 0001 bd52 e721c04b";
const std::string kOtherMapped = "00010008 0001 0050 0a000001";  // 10.0.0.1:80

TEST(STUN, AttributeWalk) {
  struct Case {
    const char* name;
    Bytes message;
    const char* mapped;
  };
  // XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS wherever it stands, and an unusable one leaves the
  // plain address as the fallback. An IPv6 value needs 20 bytes (4 plus a 16-byte address), so the
  // ones of length 0x10 are too short. The 3-byte value of type 8022 is followed by one padding
  // byte; without skipping it the walk would read the next attribute one byte early.
  const Case cases[] = {
      {"bare header", response(""), nullptr},
      {"declared length past the datagram", response(kXorMapped, 4), nullptr},
      {"length 3 or less", response("000000", 0), nullptr},
      {"xor-mapped", response(kXorMapped), "198.51.100.9:40000"},
      {"mapped before xor-mapped", response(kOtherMapped + kXorMapped), "198.51.100.9:40000"},
      {"only mapped: the first wins", response(kMapped + kOtherMapped), "198.51.100.9:40000"},
      {"xor-mapped with family 3 falls back", response(kOtherMapped + "00200008 0003 bd52 e721c04b"), "10.0.0.1:80"},
      {"short IPv6 xor-mapped falls back", response(kOtherMapped + "00200010 0002 bd52 e721c04b e721c04b e721c04b"),
       "10.0.0.1:80"},
      {"short IPv6 xor-mapped alone", response("00200010 0002 bd52 e721c04b e721c04b e721c04b"), nullptr},
      {"address value under 8 bytes", response("00200004 0001 bd52"), nullptr},
      {"unknown attributes are skipped with padding", response("80220003 616263 00" + kXorMapped), "198.51.100.9:40000"},
      {"comprehension-required type ignored", response("7fff0000" + kXorMapped), "198.51.100.9:40000"},
      {"a value past the datagram stops the walk", response(kOtherMapped + "002000ff 0001bd52"), "10.0.0.1:80"},
      {"attribute outside the declared length", response(kOtherMapped + kXorMapped, -12), "10.0.0.1:80"},
  };
  for (const auto& c : cases) {
    const auto parsed = STUN::parseResponse(c.message);
    EXPECT_EQ(parsed.has_value(), c.mapped != nullptr) << c.name;
    // The expectation above does not stop the test, so both sides are checked before either is
    // used; a null mapped must not reach the comparison.
    if (parsed && c.mapped) {
      EXPECT_EQ(parsed->address.description(), c.mapped) << c.name;
    }
  }
  // Bytes beyond the declared length are allowed and ignored.
  Bytes trailing = response(kXorMapped);
  trailing.resize(trailing.size() + 7, 0xee);
  EXPECT_TRUE(STUN::parseResponse(trailing));
  // Error responses give nothing.
  Bytes error = response(kXorMapped);
  // Type 0111 in place of 0101, with the same usable address inside, so only the type can cause
  // the refusal.
  error[1] = 0x11;
  EXPECT_FALSE(STUN::parseResponse(error));
}

TEST(STUN, BigEndianReaders) {
  const Bytes bytes{0x12, 0x34, 0x56, 0x78, 0x9a};
  // Offset 1 skips 0x12 and makes the reads unaligned; the 32-bit read ends exactly at the last
  // byte.
  EXPECT_EQ(STUN::bigEndianU16(bytes, 1), 0x3456);
  EXPECT_EQ(STUN::bigEndianU32(bytes, 1), 0x3456789au);
}

}  // namespace
