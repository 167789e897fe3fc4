// The client-message loop: what each message does to the input sink and to the session,
// and the errors of the messages the server refuses.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rfb/big_endian.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "unit/server/screen_server_fixture.h"

namespace {

using platform::Bytes;
using testing_support::ScreenServerTest;
namespace encoding = rfb::RFBEncoding;
namespace messages = rfb::RFBMessages;

// serve() stops after the encodings and asks for no update; the tests here are about what the
// client sends, and read an answer only where a message itself brings one.
class MessagesTest : public ScreenServerTest {
 protected:
  // A served session whose client announced the system's video.
  void serve() {
    start();
    handshake();
    sendSetEncodings(videoEncodings());
  }
};

// The second list names HEVC, and the session allows it, yet it is refused as the empty one is:
// H.264 is required whatever else is listed.
TEST_F(MessagesTest, ListsWithoutTheSystemsVideoAreRefused) {
  for (const std::vector<std::int32_t>& list :
       {std::vector<std::int32_t>{}, std::vector<std::int32_t>{encoding::zrle, encoding::raw, encoding::zezudazudoHEVC}}) {
    SCOPED_TRACE(list.size());
    auto session = startSession(source_, encoders_, true);
    session->client.send(messages::setEncodings(list));
    try {
      session->run.get();
      ADD_FAILURE() << "run() returned";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "The client cannot take Zezudazudo H.264");
    }
  }
}

TEST_F(MessagesTest, EveryListWithPixelScrollIsConfirmedWithItsOwnUpdate) {
  start();
  handshake();
  const std::vector<std::int32_t> list = {encoding::zezudazudoH264, encoding::zezudazudoPixelScroll};
  sendSetEncodings(list);
  // The same list again, to show that the confirmation answers each list and not a change of the
  // list.
  sendSetEncodings(list);
  for (int i = 0; i < 2; ++i) {
    const auto update = receive();
    EXPECT_EQ(update.encoding, encoding::zezudazudoPixelScroll);
    EXPECT_EQ(update.width, 0);
    EXPECT_EQ(update.height, 0);
  }
  // Two lists, two confirmations, and no third update.
  expectSilence();
}

TEST_F(MessagesTest, InputReachesTheSinkInDisplayPoints) {
  source_->setBounds({100, 50, 960, 540});  // a display of half the picture's size, moved
  serve();
  // The picture is 1920 by 1080 and the display 960 by 540 at 100,50, so a position is halved and
  // then moved: 960,540 becomes 480,270 and then 580,320. Scroll distances are halved but not
  // moved: -1,3 becomes -0.5,1.5.
  sendPointer(1920, 1080, 1);
  sendPointer(0, 0, 0);
  sendPointer(960, 540, 4);
  client_.send(messages::keyEvent(true, 0x61));
  client_.send(messages::keyEvent(false, 0xFF0D));
  client_.send(messages::pixelScroll(10, 20, -1, 3, rfb::RFBScrollPhase::began));
  Bytes outsidePhase = messages::pixelScroll(0, 0, 2, -2, rfb::RFBScrollPhase::ended);
  // Byte 1 of the message holds the phase. It is overwritten here because the builder takes a
  // phase of the enum, and 0 and 9 lie on either side of its range.
  outsidePhase[1] = 0;
  client_.send(outsidePhase);
  outsidePhase[1] = 9;
  client_.send(outsidePhase);
  // The server handles messages on the pool's threads, so the test waits for all eight calls
  // before it compares them.
  ASSERT_TRUE(input_->waitForCalls(8));
  EXPECT_EQ(input_->calls(), (std::vector<std::string>{
                                 "pointer 1060,590 1",  // the picture's far corner is the display's
                                 "pointer 100,50 0",
                                 "pointer 580,320 4",
                                 "key 0x61 down",
                                 "key 0xff0d up",
                                 "scroll 105,60 by -0.5,1.5 began",
                                 "scroll 100,50 by 1,-1 changed",  // phases outside 1...6 count as changed
                                 "scroll 100,50 by 1,-1 changed",
                             }));
}

// A sink that cannot take more input holds the client back: the server reads its next
// message only once the sink is ready again.
TEST_F(MessagesTest, AfterEachInputMessageTheServerWaitsUntilTheSinkIsReady) {
  // One case for each kind of input message. The clipboard is recorded by its length, 2 for "hi".
  const struct {
    const char* call;
    Bytes message;
  } cases[] = {
      {"key 0x61 down", messages::keyEvent(true, 0x61)},
      {"pointer 3,4 1", messages::pointerEvent(3, 4, 1)},
      {"clipboard 2", messages::clientCutText("hi")},
      {"scroll 1,2 by 3,4 changed", messages::pixelScroll(1, 2, 3, 4, rfb::RFBScrollPhase::changed)},
  };
  serve();
  std::vector<std::string> calls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Held before the message is sent; otherwise the server could find the sink ready and read on
    // before the test looks.
    input_->holdReady();
    client_.send(c.message);
    // The confirmation of pixel scrolling shows when the list after it was read.
    sendSetEncodings({encoding::zezudazudoH264, encoding::zezudazudoPixelScroll});
    ASSERT_TRUE(input_->waitUntilAwaitingReady());
    // The sink keeps its calls for the whole session, so the expected list grows with each case.
    calls.push_back(c.call);
    EXPECT_EQ(input_->calls(), calls);
    input_->releaseReady();
    // The list sent behind the input message is answered now, which shows that the server went on
    // reading after the release. It also takes the confirmation off the stream before the next
    // case.
    EXPECT_EQ(receive().encoding, encoding::zezudazudoPixelScroll);
  }
}

TEST_F(MessagesTest, ClipboardTextUpToTheLimitIsTakenAndRepaired) {
  serve();
  // The limit is 8 MiB, 8 * 1024 * 1024 bytes, and a text of exactly that size is still taken.
  sendCutText(std::string(8'388'608, 'a'));
  sendCutText("");
  // C3 A9 is a valid two-byte character and stays as it is. FF cannot occur in UTF-8 and is
  // replaced by the three bytes EF BF BD, so the repaired text is longer than the one sent.
  sendCutText("caf\xC3\xA9 \xFF!");
  // The wait is longer than elsewhere because the first text is large.
  ASSERT_TRUE(input_->waitForCalls(3, std::chrono::seconds(30)));
  const auto texts = input_->clipboards();
  EXPECT_EQ(texts[0].size(), 8'388'608u);
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], "caf\xC3\xA9 \xEF\xBF\xBD!") << "an invalid byte becomes U+FFFD";
}

TEST_F(MessagesTest, RefusedMessagesEndTheSessionWithTheirText) {
  struct Case {
    const char* name;
    Bytes message;
    const char* text;
  };
  // Only the header is sent, with no text behind it. A server that waited for the text before
  // checking its length would not end the session here.
  Bytes tooLong{6, 0, 0, 0};
  rfb::appendU32(tooLong, 8'388'609);
  // The largest length the field can hold. The expected text shows it read as unsigned; as a
  // signed number it would be -1.
  Bytes hostileLength{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::vector<Case> cases = {
      {"a clipboard one byte over the limit, refused before its text", tooLong, "Clipboard of 8388609 bytes"},
      {"a clipboard of 4 GiB", hostileLength, "Clipboard of 4294967295 bytes"},
      {"message type 1", Bytes{1}, "Unknown client message 1"},
      {"message type 7", Bytes{7, 0, 0}, "Unknown client message 7"},
      {"garbage", platform::toBytes("GET / HTTP/1.1\r\n"), "Unknown client message 71"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each refusal ends its session, so every case needs a new one.
    auto session = startSession(source_, encoders_);
    // A valid list goes first, so that the refusal can only come from the message under test.
    session->client.send(messages::setEncodings(videoEncodings()));
    session->client.send(test.message);
    try {
      // The client does not finish its side, so get() returns because the server ended the session
      // by itself.
      session->run.get();
      ADD_FAILURE() << "run() returned";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), test.text);
    }
  }
}

TEST_F(MessagesTest, AMessageInManySmallReadsIsAssembledAndManyInOneReadAreEachHandled) {
  serve();
  Bytes all;
  // A pointer event has 6 bytes, so this makes 30: the first 12 are two whole messages, and the
  // remaining 18 are three that arrive together.
  for (std::uint16_t i = 0; i < 5; ++i) platform::append(all, messages::pointerEvent(i, i, 0));
  // One byte a read for the first two, then the rest at once.
  for (std::size_t i = 0; i < 12; ++i) client_.send(Bytes{all[i]});
  client_.send(platform::ByteView(all).subspan(12));
  ASSERT_TRUE(input_->waitForCalls(5));
  // The last event carries the highest number, so finding it at the end shows that the order was
  // kept across both ways of sending.
  EXPECT_EQ(input_->calls().back(), "pointer 4,4 0");
  for (const auto request : client_.readRequests()) EXPECT_GE(request, 65'536u) << "reads ask for much at once";
}

TEST_F(MessagesTest, ThePreferredFormatWithPaddingIsNotThePreferredFormat) {
  start();
  handshake();
  Bytes format = messages::setPixelFormat(rfb::PixelFormat::preferred);
  // The message has 20 bytes, a type, three of padding and the 16 of the format, whose own last
  // three are padding too. Byte 19 is the last of these and says nothing about the pixels, yet the
  // format no longer counts as the preferred one.
  format[19] = 1;  // a padding byte
  client_.send(format);
  sendSetEncodings({encoding::zezudazudoH264, encoding::cursor});
  // The cursor is reported by the watcher, so the test waits until the server has started it.
  ASSERT_TRUE(watcher_->waitUntilStarted());
  watcher_->cursor(rfb::RFBCursor(1, 1, 0, 0, {0xFF102030u}, 1));
  // Without the preferred format the classic cursor cannot be sent.
  expectSilence();
  client_.send(messages::setPixelFormat(rfb::PixelFormat::preferred));
  sendSetEncodings({encoding::zezudazudoH264, encoding::cursor});
  // The watcher reports nothing after the format changed, so this cursor is the one the server
  // kept from before.
  EXPECT_EQ(receive().encoding, encoding::cursor) << "the known cursor follows the next list";
}

}  // namespace
