/*
 * Pins down the client's side of the RFB protocol as literal values: error texts, encoding
 * numbers, the choice of security type, the bytes of outgoing messages and the parsing of the
 * server's greeting. The message builders are pure functions from arguments to bytes, so the tests
 * compare their output with hex strings split at field boundaries. Key events for text are built
 * on the keysym mapping and the splitting into user-perceived characters, which decide what is
 * sent and what is left out.
 */
#include <gtest/gtest.h>

#include <string>

#include "rfb/rfb_encoding.h"
#include "rfb/rfb_error.h"
#include "rfb/rfb_messages.h"
#include "rfb/rfb_security.h"
#include "support/hex.h"

namespace {

using platform::Bytes;
using platform::toBytes;
using rfb::RFBError;
using testing_support::fromHex;
using testing_support::toHex;
namespace Messages = rfb::RFBMessages;

// An empty authentication message falls back to a fixed text, while a given one is shown without a
// prefix. An empty type list keeps its prefix and trailing blank. Both description() and what()
// must give the same text.
TEST(RFBError, Descriptions) {
  const std::pair<RFBError, const char*> cases[] = {
      {RFBError::invalidProtocol("pixel format"), "Invalid RFB protocol: pixel format"},
      {RFBError::authenticationFailed(""), "Authentication failed"},
      {RFBError::authenticationFailed("password check failed!"), "password check failed!"},
      {RFBError::unsupportedSecurity({5, 16}), "Unsupported security types: 5, 16"},
      {RFBError::unsupportedSecurity({}), "Unsupported security types: "},
      {RFBError::protocolError("Cursor is 513×2"), "Cursor is 513×2"},
      {RFBError::network("Connection reset"), "Connection reset"},
      {RFBError::disconnected(), "Connection closed"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    EXPECT_STREQ(error.what(), text);
  }
}

// Two errors are equal only if kind and payload both match, and the payload is compared in order:
// {5, 16} differs from {16, 5}.
TEST(RFBError, EqualityIsCaseAndPayload) {
  EXPECT_EQ(RFBError::protocolError("x"), RFBError::protocolError("x"));
  EXPECT_FALSE(RFBError::protocolError("x") == RFBError::network("x"));
  EXPECT_FALSE(RFBError::protocolError("x") == RFBError::protocolError("y"));
  EXPECT_EQ(RFBError::unsupportedSecurity({5, 16}), RFBError::unsupportedSecurity({5, 16}));
  EXPECT_FALSE(RFBError::unsupportedSecurity({5, 16}) == RFBError::unsupportedSecurity({16, 5}));
  // The empty text reads like the fixed one but is still a different payload.
  EXPECT_FALSE(RFBError::authenticationFailed("") == RFBError::authenticationFailed("Authentication failed"));
}

// The decimal values are the same words as in the hex lists below: 1364609074 is 0x51564832. The
// frame rate base has a zero low byte, so adding 30 gives 0x5156461e and the rate can be read back
// from that byte.
TEST(RFBEncoding, OwnCodesAreFourCharacters) {
  EXPECT_EQ(rfb::RFBEncoding::zezudazudoH264, 1364609074);
  EXPECT_EQ(rfb::RFBEncoding::zezudazudoHEVC, 1364609077);
  EXPECT_EQ(rfb::RFBEncoding::zezudazudoPixelScroll, 1364611907);
  EXPECT_EQ(rfb::RFBEncoding::zezudazudoAlphaCursor, 1364607809);
  EXPECT_EQ(rfb::RFBEncoding::zezudazudoResolutionBase, 1364611584);
  EXPECT_EQ(rfb::RFBEncoding::zezudazudoFrameRateBase + 30, 1364608542);
  EXPECT_EQ(rfb::RFBEncoding::zezudazudoFrameRateBase + 120, 1364608632);
  // On the wire the negative pseudo-encodings are their two's complement words.
  EXPECT_EQ(toHex(Messages::setEncodings(rfb::RFBEncoding::video)),
            "02000007" "51564835" "51564832" "ffffff21" "ffffff18" "51564341" "ffffff11" "51565343");
  // The header is message type 2, a padding byte and a 16-bit count, here 7; the encodings follow
  // as 32-bit words in list order. The word ffffff11 is -239.
  EXPECT_EQ(toHex(Messages::setEncodings(rfb::RFBEncoding::preferred)),
            "02000007" "00000010" "00000006" "00000001" "00000000" "ffffff21" "ffffff18" "ffffff11");
}

// The order of the server's offer does not matter, only the user name does. With a name the
// preference is 30, then 2, then 1; without one it is 2, then 30, then 1. So {1, 30} gives 30 even
// without a name, and an offer with none of the three gives no choice.
TEST(RFBSecurity, Select) {
  struct Case {
    std::vector<std::uint8_t> offered;
    const char* username;
    std::optional<std::uint8_t> chosen;
  };
  const Case cases[] = {
      {{1, 2, 30}, "", 2},  {{1, 2, 30}, "alice", 30}, {{30, 2, 1}, "", 2}, {{1, 30}, "", 30},
      {{2, 30}, "alice", 30}, {{1}, "alice", 1},       {{1}, "", 1},         {{16, 18}, "", std::nullopt},
      {{}, "", std::nullopt}, {{2, 16}, "alice", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfb::RFBSecurity::select(c.offered, c.username), c.chosen)
        << testing::PrintToString(c.offered) << " user '" << c.username << "'";
  }
}

// The reply is limited to minors 3, 7 and 8: anything above 8 becomes 8, so 889 answers 003.008,
// while 5 and -1 drop to 3.
TEST(RFBMessages, ProtocolVersionClampsTheMinor) {
  const std::pair<int, const char*> cases[] = {
      {3, "RFB 003.003\n"}, {7, "RFB 003.007\n"}, {8, "RFB 003.008\n"}, {9, "RFB 003.008\n"},
      {5, "RFB 003.003\n"}, {-1, "RFB 003.003\n"}, {889, "RFB 003.008\n"},
  };
  for (const auto& [minor, text] : cases) EXPECT_EQ(Messages::protocolVersion(minor), toBytes(text)) << minor;
}

// Multi-byte fields are big-endian. The cut text length counts bytes, not characters, so "hé" has
// length 3, and its UTF-8 goes out unchanged. Scroll deltas are signed 16-bit values that saturate
// instead of wrapping: -3 is fffd, 40000 becomes 7fff and -40000 becomes 8000.
TEST(RFBMessages, GoldenBytes) {
  const std::pair<Bytes, const char*> cases[] = {
      {Messages::clientInit(true), "01"},
      {Messages::clientInit(false), "00"},
      {Messages::setPixelFormat(rfb::PixelFormat::preferred), "00000000" "20180001 00ff00ff00ff 100800 000000"},
      {Messages::setEncodings({}), "02000000"},
      {Messages::framebufferUpdateRequest(true, 1, 2, 1920, 1080), "0301" "0001" "0002" "0780" "0438"},
      {Messages::framebufferUpdateRequest(false, 0, 0, 65535, 0), "0300" "0000" "0000" "ffff" "0000"},
      {Messages::keyEvent(true, 0xFF0D), "04010000" "0000ff0d"},
      {Messages::keyEvent(false, 0x010020AC), "04000000" "010020ac"},
      {Messages::pointerEvent(300, 65535, 0x85), "0585" "012c" "ffff"},
      {Messages::clientCutText(""), "06000000" "00000000"},
      {Messages::clientCutText("h\xC3\xA9"), "06000000" "00000003" "68c3a9"},
      {Messages::pixelScroll(10, 20, -3, 7, rfb::RFBScrollPhase::began), "5301" "000a" "0014" "fffd" "0007"},
      {Messages::pixelScroll(0, 0, 40000, -40000, rfb::RFBScrollPhase::momentumEnded), "5306" "0000" "0000" "7fff" "8000"},
      {Messages::pixelScroll(0, 0, 32767, -32768, rfb::RFBScrollPhase::changed), "5302" "0000" "0000" "7fff" "8000"},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(bytes, fromHex(hex)) << hex;
}

// The greeting has to be 12 bytes long, but the dot may stand elsewhere than in the middle: "RFB
// 3.00008" plus the line feed still has 12 bytes and reads as 3 and 8. Leading zeros are accepted
// and a newer major is passed on as it is.
TEST(RFBMessages, ParseVersion) {
  const std::pair<std::string, std::pair<int, int>> accepted[] = {
      {"RFB 003.008\n", {3, 8}}, {"RFB 003.889\n", {3, 889}}, {"RFB 004.001\n", {4, 1}},
      {"RFB 003.003\n", {3, 3}}, {"RFB 3.00008\n", {3, 8}},   {"RFB 00000.0\n", {0, 0}},
  };
  for (const auto& [text, version] : accepted) {
    EXPECT_EQ(Messages::parseVersion(toBytes(text)), version) << text;
  }
  // Apart from the 8-byte and 13-byte entries, these have the correct length, so each reaches the
  // check it is meant for instead of failing on size.
  const std::string rejected[] = {
      "RFB 003.008 ",      // no line feed
      "RFB 3.8\n",         // 8 bytes
      "RFB 003008x\n",     // no dot
      "RFB 0.3.008\n",     // two dots
      "XYZ 003.008\n",     // not RFB
      "RFB 003.008\n\n",   // 13 bytes
      "RFB -03.008\n",     // a sign is not a digit
      "RFB +03.008\n",
      "RFB 003.-08\n",
      "RFB 003.+08\n",
      "RFB 003. 08\n",     // nor is a blank
      "RFB .003008\n",     // empty major
      "RFB 003008.\n",     // empty minor
      "rfb 003.008\n",
      std::string("RFB 003.00\xB8\n"),  // not ASCII
  };
  for (const auto& text : rejected) {
    try {
      Messages::parseVersion(toBytes(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const RFBError& error) {
      // The error carries a fixed text and not the received bytes, so the same comparison holds
      // for each rejected greeting.
      EXPECT_EQ(error, RFBError::invalidProtocol("The server greeting was not an RFB version"));
      EXPECT_STREQ(error.what(), "Invalid RFB protocol: The server greeting was not an RFB version");
    }
  }
}

// A character is sent only if it maps to one keysym, as a key down directly followed by a key up.
// In "\r\n\r\n\n" the two CR LF pairs are dropped as two-scalar characters, and the last LF alone
// leaves one press of ff0d.
TEST(RFBMessages, TextKeyEventsByCharacter) {
  // The prefix is message type 4, the down flag and two padding bytes; the eight hex digits of the
  // keysym complete the 8-byte message.
  const auto down = [](const char* keysym) { return std::string("04010000") + keysym; };
  const auto up = [](const char* keysym) { return std::string("04000000") + keysym; };
  const auto press = [&](const char* keysym) { return down(keysym) + up(keysym); };
  const std::pair<std::string, std::string> cases[] = {
      {"a\tB", press("00000061") + press("0000ff09") + press("00000042")},
      {"", ""},
      // e + U+0301 is one character of two scalars: it leaves no trace, its neighbours do.
      {"xe\xCC\x81y", press("00000078") + press("00000079")},
      // CR LF is one character of two scalars; a lone CR and a lone LF are Return.
      {"1\r\n2", press("00000031") + press("00000032")},
      {"\r\n\r\n\n", press("0000ff0d")},
      {"\xC3\xA9\xE2\x82\xAC", press("000000e9") + press("010020ac")},
      {"\x7F\x08", press("0000ff08") + press("0000ff08")},
      // A flag is one character of two regional indicators.
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7!", press("00000021")},
      {"\xF0\x9F\x98\x80", press("0101f600")},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(toHex(Messages::textKeyEvents(text)), hex) << testing::PrintToString(text);
  }
}

}  // namespace
