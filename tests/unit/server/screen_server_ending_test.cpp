// The end of a session: no write once it has begun, a return that waits for no write the
// stream holds after its close, and a cancel of the awaiting task that stops nothing.

#include <gtest/gtest.h>

#include <algorithm>

#include "rfb/rfb_encoding.h"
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

}  // namespace
