// The end of a session: no write once it has begun, a return that waits for no write the
// stream holds after its close, and a cancel of the awaiting task that stops nothing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "support/child_process.h"
#include "unit/server/screen_server_fixture.h"

namespace {

using testing_support::ScreenServerTest;
namespace encoding = rfb::RFBEncoding;

class EndingTest : public ScreenServerTest {
 protected:
  bool journalHas(const std::string& line) const {
    const auto lines = journal_->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A tunnel's write issued after its close waits until the session goes, seconds later; the
// end of a session must not wait for it, nor for one the stream held when the client left.
TEST_F(EndingTest, RunReturnsWithoutWaitingForAWriteTheStreamHolds) {
  startStreaming();
  deliver();
  receive();
  client_.holdWrites();
  deliver();
  ASSERT_TRUE(testing_support::waitUntil([&] { return client_.heldWrites() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(finish(), nullptr);
  EXPECT_EQ(client_.heldWrites(), 1u) << "run() returned while the write was still held";
}

TEST_F(EndingTest, APictureEncodedWhileTheSessionEndsIsNotWritten) {
  startStreaming();
  encoders_.hold();
  deliver();
  ASSERT_TRUE(testing_support::waitUntil([&] { return encoders_.heldEncodes() == 1; }, std::chrono::seconds(10)));
  client_.finish();
  ASSERT_TRUE(journal_->waitFor("stream.close"));
  encoders_.release();
  EXPECT_EQ(runEnd(), nullptr);
  EXPECT_FALSE(journalHas("stream.write after close"));
  EXPECT_EQ(statistics().pictures, 0);
}

// The session ends through its stream alone: a cancel of the task that awaits run() leaves
// it serving, and its exit runs in full when the client goes.
TEST_F(EndingTest, ACancelOfTheTaskThatAwaitsRunStopsNothing) {
  startStreaming();
  deliver();
  receive();
  cancelRun_.emit(boost::asio::cancellation_type::all);
  requestUpdate(false);
  const auto picture = receive();
  EXPECT_EQ(picture.encoding, encoding::zezudazudoH264);
  EXPECT_TRUE(picture.keyframe());
  EXPECT_EQ(finish(), nullptr);
  const auto lines = journal_->lines();
  const std::vector<std::string> end(lines.end() - 3, lines.end());
  EXPECT_EQ(end, (std::vector<std::string>{"watcher.stop", "source.stop", "stream.close"}));
}

// A client that the desktop holds back is no longer read, yet its connection's end, a reset
// (as a cancel by the owner shows) or its own end, still ends the session at once; what it
// sent after the input that filled the desktop is dropped.
TEST_F(EndingTest, AClientHeldBackByTheDesktopStillEndsWithItsConnection) {
  const struct {
    const char* name;
    bool reset;
  } cases[] = {{"reset", true}, {"end", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<testing_support::Journal>();
    auto input = std::make_shared<testing_support::RecordingInputSink>();
    testing_support::ScriptedStream client;
    auto stream = std::make_shared<testing_support::JournalingStream>(client.stream(), journal);
    auto source = std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{1920, 1080}, journal);
    auto server = std::make_shared<server::ScreenServer>(stream, source, input, nullptr, "Test", false,
                                                         [] { return 0.0; }, encoders_.factory(), pool_.context());
    auto run = boost::asio::co_spawn(pool_.context(), server->run(), boost::asio::use_future);
    handshake(client);
    client.send(rfb::RFBMessages::setEncodings(videoEncodings()));
    input->holdReady();
    client.send(rfb::RFBMessages::keyEvent(true, 0x61));
    ASSERT_TRUE(input->waitUntilAwaitingReady());
    client.send(rfb::RFBMessages::keyEvent(false, 0x61));
    if (c.reset) {
      client.breakReads("reset");
    } else {
      client.finish();
    }
    EXPECT_TRUE(journal->waitFor("stream.close", std::chrono::seconds(1))) << "the exit waited for the desktop";
    input->releaseReady();
    EXPECT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NO_THROW(run.get());
    EXPECT_EQ(input->calls(), std::vector<std::string>{"key 0x61 down"});
  }
}

// A client that sends megabytes of input beyond what the desktop holds is not read further,
// so its end could not be seen until the desktop caught up: held that far back for longer
// than the stall time-out, its session ends.
TEST_F(EndingTest, AClientFarAheadOfTheDesktopForTheStallTimeIsEnded) {
  start(false, nullptr, std::chrono::milliseconds(300));
  handshake();
  sendSetEncodings(videoEncodings());
  input_->holdReady();
  client_.send(rfb::RFBMessages::keyEvent(true, 0x61));
  ASSERT_TRUE(input_->waitUntilAwaitingReady());
  platform::Bytes flood;
  for (int i = 0; i < 600'000; ++i) platform::append(flood, rfb::RFBMessages::keyEvent(i % 2 == 0, 0x62));
  client_.send(flood);
  ASSERT_TRUE(journal_->waitFor("stream.close"));
  input_->releaseReady();
  EXPECT_EQ(protocolErrorOf(runEnd()), "The client sends input faster than the desktop takes it");
}

}  // namespace
