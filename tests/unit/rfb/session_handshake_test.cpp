// The client session's handshake against scripted servers: versions, security types and
// their refusals, VNC authentication, ServerInit and its limits, the first request, and how
// the session ends.

#include <gtest/gtest.h>

#include "rfb/pixel_format.h"
#include "session_harness.h"

namespace {

using namespace session_testing;
using rfb::RFBEvent;

struct VersionCase {
  const char* greeting;
  const char* answer;
  const char* logLine;
};

TEST(SessionHandshake, AnswersEachServerVersionWithTheOneItSpeaks) {
  const VersionCase cases[] = {
      {"RFB 003.003\n", "RFB 003.003\n", "Server RFB 3.3, speaking 3.3"},
      {"RFB 003.005\n", "RFB 003.003\n", "Server RFB 3.5, speaking 3.3"},
      {"RFB 003.007\n", "RFB 003.007\n", "Server RFB 3.7, speaking 3.7"},
      {"RFB 003.008\n", "RFB 003.008\n", "Server RFB 3.8, speaking 3.8"},
      {"RFB 003.889\n", "RFB 003.008\n", "Server RFB 3.889, speaking 3.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    SessionHarness h;
    h.start();
    h.server.send(c.greeting);
    EXPECT_EQ(h.server.receive(12), text(c.answer));
    // The server says nothing after its greeting, so the session would go on waiting. Stopping it
    // lets untilEnd return with every event in `seen`, which is where the log line is looked up.
    h.session->stop();
    h.untilEnd();
    EXPECT_TRUE(h.logged(c.logLine)) << h.seenText();
  }
}

TEST(SessionHandshake, RefusesGreetingsThatAreNotRFB3) {
  // Both greetings are a full 12 bytes, so the session has all it waits for and the failure comes
  // from the content, not from a short read.
  const std::pair<const char*, const char*> cases[] = {
      {"RFB 004.000\n", "Invalid RFB protocol: Server offered RFB 4.0"},
      {"HELLO WORLD!", "Invalid RFB protocol: The server greeting was not an RFB version"},
  };
  for (const auto& [greeting, failure] : cases) {
    SessionHarness h;
    h.start();
    h.server.send(greeting);
    EXPECT_EQ(h.failureText(), failure);
    EXPECT_EQ(h.server.receiveAll(), Bytes{}) << "nothing is answered";
  }
}

struct ChoiceCase {
  Bytes offered;
  const char* username;
  std::uint8_t chosen;
};

// A user name decides between types 2 and 30: {2, 30} with "admin" gives 30, while {30, 2} without
// a name gives 2. Type 30 is still taken without a name when only type 1 stands beside it, and
// type 1 is chosen here only when it is offered alone.
TEST(SessionHandshake, ChoosesAmongOfferedSecurityTypesByPreference) {
  const ChoiceCase cases[] = {
      {{1, 2}, "", 2}, {{1, 30}, "", 30}, {{2, 30}, "admin", 30}, {{30, 2}, "", 2}, {{1}, "", 1},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    h.start({c.username, "pw", false, std::nullopt});
    h.server.send("RFB 003.008\n");
    h.server.receive(12);
    // The list goes out as a count byte and then one byte for each type, so {1, 30} becomes 02 01
    // 1E.
    Bytes offer{static_cast<std::uint8_t>(c.offered.size())};
    offer.insert(offer.end(), c.offered.begin(), c.offered.end());
    h.server.send(offer);
    EXPECT_EQ(h.server.receive(1), Bytes{c.chosen});
  }
}

TEST(SessionHandshake, UnknownSecurityTypesEndTheSessionNamingThem) {
  SessionHarness h;
  h.start();
  h.server.send("RFB 003.008\n");
  // A count of 2 followed by the two types. Both must appear in the failure and in the log, in the
  // order offered.
  h.server.send(Bytes{2, 16, 19});
  EXPECT_EQ(h.failureText(), "Unsupported security types: 16, 19");
  EXPECT_TRUE(h.logged("Offered security 16, 19"));
}

struct RefusalCase {
  const char* version;
  Bytes afterGreeting;
  const char* failure;
};

// In RFB 3.3 the server sends one four-byte type, where 0 means refusal; 300 does not fit in a
// type byte and is reported without a number. From 3.7 on, a list of zero types is the refusal,
// and only 3.8 reads the length and text behind it. A reason announced as 1048576 bytes, or cut
// off after 3 of 10, does not become an error of its own but falls back to the fixed text.
TEST(SessionHandshake, RefusalsEndWithTheServersReasonOrAFixedText) {
  const RefusalCase cases[] = {
      // RFB 3.3: the server decides.
      {"RFB 003.003\n", u32(0), "The server refused the connection"},
      {"RFB 003.003\n", u32(300), "Unsupported security types: "},
      {"RFB 003.003\n", u32(5), "Unsupported security types: 5"},
      // 3.7 reads no reason; 3.8 does, and an empty or unreadable one becomes the fixed text.
      {"RFB 003.007\n", concat({Bytes{0}, u32(4), text("nope")}), "The server refused the connection"},
      {"RFB 003.008\n", concat({Bytes{0}, u32(7), text("Go away")}), "Go away"},
      {"RFB 003.008\n", concat({Bytes{0}, u32(0)}), "The server refused the connection"},
      {"RFB 003.008\n", concat({Bytes{0}, u32(1'048'576)}), "The server refused the connection"},
      {"RFB 003.008\n", concat({Bytes{0}, u32(10), text("cut")}), "The server refused the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    SessionHarness h;
    h.start();
    h.server.send(c.version);
    h.server.send(c.afterGreeting);
    // The last case's reason never completes: the server goes away.
    h.server.finish();
    EXPECT_EQ(h.failureText(), c.failure);
  }
}

// The VNC challenge 00 01 ... 0F with the password "password".
const Bytes kChallenge{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Holds only for kChallenge together with the password "password". A test that compares against it
// must start its session with that password, and a change to either input needs a new response
// here.
const Bytes kResponse{0xb8, 0x66, 0x92, 0x41, 0x25, 0xc8, 0xee, 0xbb, 0x9d, 0xeb, 0xc1, 0xdb, 0x61, 0xc5, 0x38, 0xe2};

TEST(SessionHandshake, VNCAuthenticationInRFB33NeedsNoChoice) {
  SessionHarness h;
  h.start({"", "password", false, std::nullopt});
  h.server.send("RFB 003.003\n");
  EXPECT_EQ(h.server.receive(12), text("RFB 003.003\n"));
  // In RFB 3.3 the server names the type itself as four bytes instead of offering a list, so the
  // challenge can follow at once without an answer from the client.
  h.server.send(u32(2));
  h.server.send(kChallenge);
  EXPECT_EQ(h.server.receive(16), kResponse) << "the response comes first, no security choice";
  // A result of zero means success. The next byte the client writes is then ClientInit, whose
  // value comes from the shared flag given to start.
  h.server.send(u32(0));
  EXPECT_EQ(h.server.receive(1), Bytes{0}) << "ClientInit, not shared";
}

TEST(SessionHandshake, SecurityResultsAndTheirReasons) {
  struct Case {
    const char* version;
    std::uint8_t type;
    Bytes result;
    const char* failure;  // empty: success, ClientInit follows
  };
  // The same failed result reads differently by version: 3.8 takes the reason "bad pw" after it,
  // while 3.7 ignores those bytes and reports the fixed text. Type 1 gets a result in 3.8 but none
  // in 3.7, so the last case sends nothing and still expects ClientInit.
  const Case cases[] = {
      {"RFB 003.008\n", 2, concat({u32(1), u32(6), text("bad pw")}), "bad pw"},
      {"RFB 003.008\n", 2, concat({u32(1), u32(0)}), "Authentication failed"},
      {"RFB 003.007\n", 2, concat({u32(1), u32(6), text("bad pw")}), "Authentication failed"},
      {"RFB 003.008\n", 1, u32(0), ""},
      {"RFB 003.007\n", 1, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + std::to_string(c.type));
    SessionHarness h;
    h.start({"", "password", true, std::nullopt});
    h.server.send(c.version);
    h.server.receive(12);
    h.server.send(Bytes{1, c.type});
    EXPECT_EQ(h.server.receive(1), Bytes{c.type});
    if (c.type == 2) {
      h.server.send(kChallenge);
      EXPECT_EQ(h.server.receive(16), kResponse);
    }
    h.server.send(c.result);
    // An empty failure text marks a success case. Only the failing cases close the stream, because
    // the others still have to see ClientInit arrive.
    if (*c.failure) {
      h.server.finish();
      EXPECT_EQ(h.failureText(), c.failure);
    } else {
      EXPECT_EQ(h.server.receive(1), Bytes{1}) << "ClientInit";
    }
  }
}

TEST(SessionHandshake, FirstRequestCarriesFormatEncodingsAndAFullRequestInOneWrite) {
  SessionHarness h;
  const auto setup = h.connect(64, 48);
  const auto format = rfb::PixelFormat::preferred.encode();
  // The message is 20 bytes: a zero type byte, three bytes of padding and the 16-byte format.
  EXPECT_EQ(setup.pixelFormat, concat({Bytes{0, 0, 0, 0}, Bytes(format.begin(), format.end())}));
  EXPECT_EQ(setup.encodings, std::vector<std::int32_t>(rfb::RFBEncoding::preferred.begin(), rfb::RFBEncoding::preferred.end()));
  EXPECT_EQ(setup.request, (Request{false, 0, 0, 64, 48}));
  const auto writes = h.server.writeSizes();
  ASSERT_GE(writes.size(), 1u);
  // The last write holds all three messages: 20 bytes of pixel format, 4 + 4 * 7 for a list of
  // seven encodings and 10 for the request, 62 in all. A change in the number of preferred
  // encodings changes this sum.
  EXPECT_EQ(writes.back(), 20u + 4 + 4 * 7 + 10);
  EXPECT_EQ(h.framebuffer->width(), 64);
  EXPECT_TRUE(h.logged("Desktop 64\u00D748 desk"));
  EXPECT_TRUE(h.logged("Requesting 24-bit color over RFB"));
}

TEST(SessionHandshake, ReducedBandwidthAsksForSixteenBitsWithoutVideoOnly) {
  SessionHarness h(SessionHarness::Options{rfb::RFBPictureQuality::reducedBandwidth});
  const auto setup = h.connect();
  const auto format = rfb::PixelFormat::rgb565.encode();
  // Skips the message type and its padding, so that only the 16 bytes of the format itself are
  // compared.
  EXPECT_EQ(Bytes(setup.pixelFormat.begin() + 4, setup.pixelFormat.end()), Bytes(format.begin(), format.end()));
  EXPECT_TRUE(h.logged("Requesting 16-bit color over RFB"));

  SessionHarness v(SessionHarness::Options{rfb::RFBPictureQuality::reducedBandwidth, true});
  const auto videoSetup = v.connect();
  // Byte 4 is the first byte of the format, its bits per pixel. The reduced quality is asked for
  // here too, but the video flag overrides it.
  EXPECT_EQ(videoSetup.pixelFormat[4], 32) << "video sessions keep 32 bits";
}

TEST(SessionHandshake, VideoModeAnnouncesTheOwnEncodingsAndStreamOptions) {
  using E = std::vector<std::int32_t>;
  const auto qvh5 = rfb::RFBEncoding::zezudazudoHEVC;
  const auto qvh2 = rfb::RFBEncoding::zezudazudoH264;
  // These follow the video encodings in both cases below, and the comparison is of whole vectors,
  // so their order counts as well as their presence.
  const auto tail = E{-223, -232, rfb::RFBEncoding::zezudazudoAlphaCursor, -239, rfb::RFBEncoding::zezudazudoPixelScroll};
  {
    SessionHarness h(SessionHarness::Options{rfb::RFBPictureQuality::standard, true});
    // HEVC is not preferred in these options, so only the H.264 encoding is announced ahead of the
    // tail.
    auto expected = E{qvh2};
    expected.insert(expected.end(), tail.begin(), tail.end());
    const auto setup = h.connect();
    EXPECT_EQ(setup.encodings, expected);
    EXPECT_TRUE(h.logged("High performance mode: H.264 from Zezudazudo Helper"));
    EXPECT_EQ(setup.request, (Request{false, 0, 0, 64, 48})) << "the first picture is a keyframe";
  }
  {
    const rfb::VideoStreamOptions options(rfb::VideoStreamOptions::Resolution::hd, rfb::VideoStreamOptions::FrameRate::fps120);
    SessionHarness h(SessionHarness::Options{rfb::RFBPictureQuality::standard, true, true, options});
    // With HEVC preferred it comes first, and H.264 stays behind it as the second choice.
    auto expected = E{qvh5, qvh2};
    expected.insert(expected.end(), tail.begin(), tail.end());
    // Stream options travel as extra encodings, each a base plus a value: `hd` adds 4 and `fps120`
    // adds 120. They come after everything else, and the case above, which has no options, ends
    // without them.
    expected.push_back(rfb::RFBEncoding::zezudazudoResolutionBase + 4);
    expected.push_back(rfb::RFBEncoding::zezudazudoFrameRateBase + 120);
    EXPECT_EQ(h.connect().encodings, expected);
  }
}

TEST(SessionHandshake, DesktopSizeAndNameLimits) {
  struct Case {
    unsigned width, height;
    std::uint32_t nameLength;
    const char* failure;  // empty: ready
  };
  const Case cases[] = {
      {0, 48, 4, "Desktop size 0\u00D748 is not usable"},
      {16385, 10, 4, "Desktop size 16385\u00D710 is not usable"},
      {64, 48, 1'048'576, "Invalid RFB protocol: Desktop name length 1048576"},
      {64, 48, 1'048'575, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameLength);
    SessionHarness h;
    h.start();
    h.acceptNone();
    h.server.receive(1);
    auto init = serverInit(c.width, c.height, "");
    // With an empty name the last four bytes are the name length. Cutting them off lets the test
    // announce any length it likes.
    init.resize(init.size() - 4);
    put32(init, c.nameLength);
    h.server.send(init);
    // For the refused length no name bytes follow at all, so the failure has to come from the
    // number alone. One byte less, 1048575, is accepted and then sent in full.
    if (c.nameLength < 1'048'576) h.server.send(Bytes(c.nameLength, 'n'));
    if (*c.failure) {
      EXPECT_EQ(h.failureText(), c.failure);
      continue;
    }
    EXPECT_EQ(h.waitFor<RFBEvent::Ready>().name.size(), c.nameLength);
  }
}

TEST(SessionHandshake, LargestDesktopSidesAreAcceptedAndWideOnesRefreshedInBands) {
  struct Case {
    unsigned width, height;
    Request request;
    const char* bandLog;  // empty: one request covers the screen, nothing logged
  };
  // A request covers at most 16 MiB at 4 bytes a pixel. 1920 × 1080 needs about 8 MB and 1 × 16384
  // only 64 KiB, so both fit in one request. At 16384 pixels a row takes 64 KiB, which leaves room
  // for 256 rows.
  const Case cases[] = {
      {1920, 1080, {false, 0, 0, 1920, 1080}, ""},
      {1, 16384, {false, 0, 0, 1, 16384}, ""},
      // 16 MiB of pixels a request: 256 rows of 16384 pixels.
      {16384, 600, {false, 0, 0, 16384, 256}, "Requesting full refresh rows 1\u2013256 of 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    SessionHarness h;
    h.start();
    h.acceptNone();
    h.server.receive(1);
    h.server.send(serverInit(c.width, c.height, "big"));
    EXPECT_EQ(h.waitFor<RFBEvent::Ready>().width, static_cast<int>(c.width));
    EXPECT_EQ(h.readSetup().request, c.request);
    // Looks for a band line of any wording, so that the cases with an empty bandLog prove that
    // nothing of the kind was logged.
    bool banded = false;
    for (const auto& line : h.logs()) banded |= line.starts_with("Requesting full refresh");
    if (*c.bandLog)
      EXPECT_TRUE(h.logged(c.bandLog)) << h.seenText();
    else
      EXPECT_FALSE(banded);
  }
}

TEST(SessionHandshake, NameThatIsNotUTF8IsReadAsLatin1) {
  SessionHarness h;
  h.start();
  h.acceptNone();
  h.server.receive(1);
  auto init = serverInit(8, 8, "");
  init.resize(init.size() - 4);
  put32(init, 1);
  // A lone 0xE9 is not valid UTF-8. Read as Latin-1 it is U+00E9, so the name is still delivered
  // and the session goes on.
  init.push_back(0xE9);
  h.server.send(init);
  EXPECT_EQ(h.waitFor<RFBEvent::Ready>().name, "\u00E9");
}

TEST(SessionHandshake, EndsAsTheStreamEnds) {
  {
    SessionHarness h;
    h.start();
    // Eight of the greeting's twelve bytes, so the end of the stream comes in the middle of a
    // read.
    h.server.send("RFB 003.");
    h.server.finish();
    EXPECT_EQ(h.failureText(), "Connection closed");
  }
  {
    SessionHarness h;
    h.start();
    h.server.breakReads("Connection reset by peer");
    EXPECT_EQ(h.failureText(), "Connection reset by peer");
  }
  {
    SessionHarness h;
    // Set before start, so that the very first write fails, which is the answer to the greeting.
    // The stream's own error text must reach the failed event unchanged.
    h.server.failWrites("Broken pipe");
    h.start();
    h.server.send("RFB 003.008\n");
    EXPECT_EQ(h.failureText(), "Broken pipe");
  }
}

TEST(SessionHandshake, StopWhileWaitingEndsWithoutAFailure) {
  SessionHarness h;
  h.start();
  // Makes sure that the session is already waiting in a read, so that stop has to interrupt it
  // rather than come before it.
  ASSERT_TRUE(h.server.waitForIdleRead());
  h.session->stop();
  // A second stop must change nothing.
  h.session->stop();
  // Also waits for the end of the event stream, which is why the checks on the closed stream can
  // follow directly.
  EXPECT_EQ(h.failureText(), "");
  EXPECT_TRUE(h.server.closed());
  EXPECT_TRUE(h.session->events().ended());
}

TEST(SessionHandshake, StopBeforeStartLeavesASessionThatEndsQuietly) {
  SessionHarness h;
  h.session->stop();
  // The stop given earlier still counts when start comes, and a second start is harmless: the
  // session ends without a failure and without writing a byte.
  h.start();
  h.start();
  EXPECT_EQ(h.failureText(), "");
  EXPECT_EQ(h.server.receiveAll(), Bytes{});
}

TEST(SessionHandshake, ServerThatStopsMidMessageIsGivenUp) {
  SessionHarness h;
  // Short, so that the test need not wait out the default. The greeting then stops after 9 of its
  // 12 bytes.
  h.session->setStallTimeout(200ms);
  h.start();
  h.server.send("RFB 003.0");
  EXPECT_EQ(h.failureText(), "The server stopped sending in the middle of a message");
}

TEST(SessionHandshake, SilenceBetweenMessagesIsNoStall) {
  SessionHarness h;
  h.session->setStallTimeout(100ms);
  h.connect();
  // Four times the stall timeout passes with no message begun. The timeout counts only inside a
  // message, and the bell afterwards shows that the session is still reading.
  std::this_thread::sleep_for(400ms);
  h.server.send(Bytes{2});
  h.waitFor<RFBEvent::Bell>();
}

TEST(SessionServe, BellsColourMapsAndUnknownMessages) {
  SessionHarness h;
  h.connect();
  // Type 1, a padding byte, first colour 0 and a count of 256 (01 00). Each colour takes 6 bytes,
  // so 1536 bytes of body follow.
  Bytes colourMap{1, 0, 0, 0, 1, 0};
  colourMap.resize(colourMap.size() + 6 * 256, 0x77);
  h.server.send(colourMap);
  // The bell is recognised only if the colour map was skipped to its last byte; a filler byte left
  // over would be taken for a message type.
  h.server.send(Bytes{2});
  h.waitFor<RFBEvent::Bell>();
  EXPECT_EQ(h.count<RFBEvent::Bell>(), 1);
  h.server.send(Bytes{7});
  EXPECT_EQ(h.failureText(), "Unknown server message 7");
}

TEST(SessionServe, CountsEveryByteReceived) {
  SessionHarness h;
  h.connect(8, 8);
  h.server.send(Bytes{2});
  h.waitFor<RFBEvent::Bell>();
  // Greeting 12, security 2 + 4, ServerInit 24 + "desk", bell 1.
  EXPECT_EQ(h.session->traffic().bytesReceived, 12u + 6 + 28 + 1);
}

}  // namespace
