// The serial writer: call order on the wire, one write at a time, the first failure for
// every later send, and writes that outlive their cancelled callers.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <stdexcept>

#include "server/serial_writer.h"
#include "support/async.h"
#include "support/child_process.h"
#include "support/scripted_stream.h"

namespace {

using platform::Bytes;
using server::SerialWriter;

// Fails its second write; counts writes that overlap.
class SecondWriteFails : public rfb::ByteStream {
 public:
  boost::asio::awaitable<Bytes> read(std::size_t) override { co_return Bytes{}; }
  // The count rises before the throw, so a failing write is counted although its bytes never reach
  // `written`. One success and one failure leave `writes` at 2 and `written` with one entry.
  boost::asio::awaitable<void> write(Bytes data) override {
    if (++writes == 2) throw std::runtime_error("connection reset");
    written.push_back(std::move(data));
    co_return;
  }
  void close() override {}

  int writes = 0;
  std::vector<Bytes> written;
};

// Three sends back to back; the error each one ended with, empty for a write.
boost::asio::awaitable<std::vector<std::string>> threeSends(std::shared_ptr<SerialWriter> writer) {
  std::vector<std::string> errors;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    // An empty entry is added before the send, so a send that succeeds leaves its empty string
    // behind and the handler fills in the entry of one that fails. The result has one entry for
    // each send, in order.
    errors.emplace_back();
    try {
      // The failure is caught inside the loop, so the sends after it are still tried and their own
      // errors recorded.
      co_await writer->send(Bytes(1, i));
    } catch (const std::exception& error) {
      errors.back() = error.what();
    }
  }
  co_return errors;
}

class SerialWriterTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and the strand is made from the pool, so the
  // pool has to stay first.
  platform::IoPool pool_{3};
  platform::Strand caller_ = pool_.makeStrand();
};

TEST_F(SerialWriterTest, TheFirstFailureFailsEveryLaterSendWithoutWriting) {
  auto stream = std::make_shared<SecondWriteFails>();
  auto writer = std::make_shared<SerialWriter>(stream, pool_.makeStrand());
  const auto results = testing_support::runAwaitable(caller_, threeSends(writer));
  EXPECT_EQ(results, (std::vector<std::string>{"", "connection reset", "connection reset"}));
  EXPECT_EQ(stream->writes, 2) << "the third send wrote nothing";
  EXPECT_EQ(stream->written, std::vector<Bytes>(1, Bytes{1}));
}

TEST_F(SerialWriterTest, SendsFromManyCallersLeaveInCallOrderOneAtATime) {
  testing_support::ScriptedStream far;
  far.holdWrites();
  auto writer = std::make_shared<SerialWriter>(far.stream(), pool_.makeStrand());
  // Started back to back on one strand: while the first write is held, the rest queue.
  std::vector<std::future<void>> done;
  // The sends are all started inside one handler on the strand, which gives them a definite call
  // order to compare with the order of the bytes.
  boost::asio::post(caller_, [&] {
    for (std::uint8_t i = 0; i < 20; ++i)
      done.push_back(boost::asio::co_spawn(caller_, writer->send(Bytes{i, i}), boost::asio::use_future));
  });
  ASSERT_TRUE(testing_support::waitUntil([&] { return far.heldWrites() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(far.heldWrites(), 1u) << "one write at a time";
  while (far.writeSizes().size() < 20) {
    far.releaseWrites();
    far.holdWrites();
    // Holding is switched on again right after the release, so the next write can be caught in
    // turn. The second condition ends the wait on the last turn, when no further write is coming
    // to be held.
    ASSERT_TRUE(testing_support::waitUntil([&] { return far.heldWrites() == 1 || far.writeSizes().size() == 20; },
                                           std::chrono::seconds(10)));
  }
  far.releaseWrites();
  // A future rethrows what its send ended with, so a failed send fails the test here.
  for (auto& each : done) each.get();
  Bytes expected;
  // Each send wrote its number twice, so the whole is 0, 0, 1, 1 and so on up to 19, 19. Sends out
  // of order or mixed into each other would break the pairs.
  for (std::uint8_t i = 0; i < 20; ++i) expected.insert(expected.end(), {i, i});
  EXPECT_EQ(far.receiveAll(), expected);
}

TEST_F(SerialWriterTest, ACancelledCallerDoesNotCancelItsWrite) {
  testing_support::ScriptedStream far;
  far.holdWrites();
  auto writer = std::make_shared<SerialWriter>(far.stream(), pool_.makeStrand());
  boost::asio::cancellation_signal cancel;
  std::atomic<bool> callerEnded = false;
  boost::asio::co_spawn(caller_, writer->send(Bytes{7, 7, 7}),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { callerEnded = true; }));
  // Cancelling only once the write is held makes sure that the cancellation meets a write already
  // under way.
  ASSERT_TRUE(testing_support::waitUntil([&] { return far.heldWrites() == 1; }, std::chrono::seconds(10)));
  // A cancellation signal is not thread-safe, so it is emitted on the strand that the cancelled
  // coroutine runs on.
  boost::asio::post(caller_, [&] { cancel.emit(boost::asio::cancellation_type::all); });
  // The next send still queues behind the first, which completes.
  auto second = boost::asio::co_spawn(caller_, writer->send(Bytes{8}), boost::asio::use_future);
  far.releaseWrites();
  second.get();
  // All three sevens ahead of the eight show that the first write went out whole and kept its
  // turn.
  EXPECT_EQ(far.receiveAll(), (Bytes{7, 7, 7, 8}));
  // The handler ignores how the caller ended and only reports that it did. Waiting also gives it
  // time to run before the flag it holds by reference goes out of scope.
  EXPECT_TRUE(testing_support::waitUntil([&] { return callerEnded.load(); }, std::chrono::seconds(10)));
}

}  // namespace
