// How sessions end: the first failure and what it is, the client's end in the middle of a
// write, and hostile or stalled clients.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <thread>

#include "rfb/big_endian.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "support/child_process.h"
#include "server/video_encoder_error.h"
#include "unit/server/screen_server_fixture.h"

namespace {

using platform::Bytes;
using testing_support::ScreenServerTest;
using testing_support::ScriptedEncoders;
namespace encoding = rfb::RFBEncoding;

class FailureTest : public ScreenServerTest {
 protected:
  // Gives a copy of the error if it is of the type asked for. A null pointer, meaning a normal
  // end, and an error of another type both give an empty optional, so a test that needs to tell
  // them apart must look at the pointer itself.
  template <typename Error>
  static std::optional<Error> thrown(std::exception_ptr error) {
    try {
      // Rethrowing a null exception_ptr is undefined behaviour, hence the check.
      if (error) std::rethrow_exception(error);
    } catch (const Error& caught) {
      return caught;
    } catch (...) {
    }
    return std::nullopt;
  }
};

TEST_F(FailureTest, ACaptureFailureEndsTheSessionWithItsError) {
  startStreaming();
  ASSERT_TRUE(watcher_->waitUntilStarted());
  source_->reportFailure(std::make_exception_ptr(std::runtime_error("the display went away")));
  source_->reportFailure(std::make_exception_ptr(std::runtime_error("a second failure")));
  const auto error = runEnd();
  // Must stop the test on failure, since the next line dereferences the same result.
  ASSERT_TRUE(thrown<std::runtime_error>(error));
  EXPECT_STREQ(thrown<std::runtime_error>(error)->what(), "the display went away") << "the first failure wins";
  EXPECT_TRUE(source_->stopped());
  EXPECT_TRUE(client_.closed());
}

TEST_F(FailureTest, EncoderFailuresEndTheSession) {
  encoders_.script({ScriptedEncoders::Outcome::encodeFailed});
  startStreaming();
  deliver();
  // An empty optional equals no error value, so a normal end or an error of another type fails
  // this comparison without a separate check.
  EXPECT_EQ(thrown<server::VideoEncoderError>(runEnd()), server::VideoEncoderError::encodeFailed(-5));
}

// Here the failure comes from making the encoder, not from using it, and the code given to
// refuseAll must arrive unchanged in the session's error.
TEST_F(FailureTest, AnH264EncoderThatCannotBeMadeEndsTheSession) {
  encoders_.refuseAll(-12);
  startStreaming();
  deliver();
  EXPECT_EQ(thrown<server::VideoEncoderError>(runEnd()), server::VideoEncoderError::cannotCreate(-12));
}

TEST_F(FailureTest, AClientThatEndsWhileAPictureIsWrittenEndsTheSessionNormally) {
  // A reset fails the picture's write and the pending read together; whichever the server
  // sees first, the session ends as the client's.
  for (const bool writeFirst : {true, false}) {
    // A session ends once, so each order of failures gets its own source, encoders and client
    // rather than the fixture's.
    SCOPED_TRACE(writeFirst ? "the write fails first" : "the read fails first");
    auto source = std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{640, 480});
    ScriptedEncoders encoders;
    auto session = startSession(source, encoders);
    auto& client = session->client;
    client.send(rfb::RFBMessages::setEncodings(videoEncodings()));
    client.send(rfb::RFBMessages::framebufferUpdateRequest(false, 0, 0, 640, 480));
    // Set before the picture is delivered, so that its write is still pending when the connection
    // breaks.
    client.holdWrites();
    source->deliver(std::make_shared<platform::video::Nv12Picture>(640, 480));
    ASSERT_TRUE(testing_support::waitUntil([&] { return client.heldWrites() == 1; }, std::chrono::seconds(10)));
    if (writeFirst) {
      client.failWrites("Connection reset by peer");
      // The pause lets the server handle the first failure before the second one arrives; without
      // it the two orders could not be told apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      client.breakReads("Connection reset by peer");
    } else {
      client.breakReads("Connection reset by peer");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      client.failWrites("Connection reset by peer");
    }
    // get() rethrows whatever ended the session, so no exception means a normal end.
    EXPECT_NO_THROW(session->run.get());
  }
}

// The counterpart of the test above: the read side stays healthy, so nothing shows that the client
// has left and the write's error becomes the session's result.
TEST_F(FailureTest, APictureWriteThatFailsWhileTheClientStillSendsIsTheFailure) {
  startStreaming();
  client_.failWrites("the stream broke");
  deliver();
  const auto error = runEnd();
  ASSERT_TRUE(thrown<std::runtime_error>(error));
  EXPECT_STREQ(thrown<std::runtime_error>(error)->what(), "the stream broke");
}

TEST_F(FailureTest, WatcherWritesThatFailDoNotEndTheSession) {
  start();
  handshake();
  // No update is requested in this test, so the writes that fail below are the watcher's notices
  // and not a picture, whose failure would end the session.
  sendSetEncodings({encoding::zezudazudoH264, encoding::pointerPosition});
  ASSERT_TRUE(watcher_->waitUntilStarted());
  client_.failWrites("the stream broke");
  watcher_->clipboard("text");
  watcher_->pointer({1, 1});
  watcher_->cursor(rfb::RFBCursor(1, 1, 0, 0, {0xFF000000u}, 1));
  // The key can reach the input sink only if the server still reads from the client after the
  // failed writes.
  client_.send(rfb::RFBMessages::keyEvent(true, 0x61));
  ASSERT_TRUE(input_->waitForCalls(1)) << "the loop goes on";
  EXPECT_EQ(finish(), nullptr);
}

// The stall timeouts below are short, but long enough that a loaded machine does not stall
// the handshake, which also counts as inside a message.
TEST_F(FailureTest, AClientThatStopsReadingEndsItsSession) {
  start(false, nullptr, std::chrono::milliseconds(1000));
  handshake();
  sendSetEncodings(videoEncodings());
  requestUpdate(false);
  // Held only now, so that the handshake gets through and the picture's write is the one that
  // stalls.
  client_.holdWrites();
  deliver();
  ASSERT_TRUE(journal_->waitFor("stream.close")) << "the stall closes the stream";
  // A real stream fails the write still under way once closed; this one needs letting go.
  client_.releaseWrites();
  EXPECT_EQ(protocolErrorOf(runEnd()), "The client stopped reading");
}

TEST_F(FailureTest, WhileTheClientReadsSlowlyOnlyTheNewestDesktopNoticeWaits) {
  start();
  handshake();
  sendSetEncodings({encoding::zezudazudoH264, encoding::pointerPosition, encoding::zezudazudoPixelScroll});
  // Takes the message that follows the encodings, so that it is not mistaken for one of the
  // notices below.
  receive();
  ASSERT_TRUE(watcher_->waitUntilStarted());
  client_.holdWrites();
  watcher_->clipboard("first");
  // The first clipboard write has to be under way before the flood starts. While still waiting it
  // could be replaced by a newer text, and "first" would never be written.
  ASSERT_TRUE(testing_support::waitUntil([&] { return client_.heldWrites() == 1; }, std::chrono::seconds(10)));
  for (int i = 0; i < 50; ++i) {
    watcher_->pointer({static_cast<double>(i), 0});
    watcher_->clipboard("text " + std::to_string(i));
  }
  // Every notice has reached the server's strand once a message sent after them is handled.
  client_.send(rfb::RFBMessages::keyEvent(true, 0x61));
  ASSERT_TRUE(input_->waitForCalls(1));
  client_.releaseWrites();
  std::vector<std::string> clipboards;
  std::vector<int> pointers;
  // Reads until nothing new has been written for 300 ms, as the number of pointer messages is not
  // fixed.
  while (client_.waitForWritten(1, std::chrono::milliseconds(300))) {
    const auto message = receive();
    if (message.isCutText) clipboards.push_back(platform::toString(message.body));
    if (message.encoding == encoding::pointerPosition) pointers.push_back(message.x);
  }
  // "first" was already being written and could not be replaced; of the 50 texts that came after
  // it only the last was still waiting when the writes were released.
  EXPECT_EQ(clipboards, (std::vector<std::string>{"first", "text 49"}));
  ASSERT_FALSE(pointers.empty());
  // One older position may go out besides the newest, but not a backlog of 50.
  EXPECT_LE(pointers.size(), 2u);
  EXPECT_EQ(pointers.back(), 49) << "the newest position";
}

TEST_F(FailureTest, AClientThatStopsInTheMiddleOfAMessageEndsItsSession) {
  start(false, nullptr, std::chrono::milliseconds(1000));
  handshake();
  // A SetEncodings of 65,535 entries with most of them missing.
  client_.send(Bytes{2, 0, 0xFF, 0xFF, 0x51, 0x56, 0x48, 0x32});
  EXPECT_EQ(protocolErrorOf(runEnd()), "The client stopped sending in the middle of a message");
  // 65,535 entries of 4 bytes are 262,140 bytes, so no single read may ask for more than the
  // announced message can hold.
  for (const auto request : client_.readRequests()) EXPECT_LE(request, 262'140u) << "memory stays bounded";
}

TEST_F(FailureTest, AQuietClientBetweenMessagesIsNotStalled) {
  start(false, nullptr, std::chrono::milliseconds(500));
  handshake();
  sendSetEncodings(videoEncodings());
  // Three times the stall time-out passes in silence. The time-out applies inside a message, so
  // waiting between two of them must not end the session.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // A wait of zero seconds only polls: a time-out means that run() has not returned.
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(finish(), nullptr);
}

}  // namespace
