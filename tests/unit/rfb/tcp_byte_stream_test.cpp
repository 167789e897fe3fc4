// The TCP byte stream against a plain socket on the loopback: a read that lets a known amount
// gather still gets every byte and the end of the stream, a large write goes out whole to a
// slow reader, a stream costs one descriptor however it waits, and close() ends waiting
// reads and writes from another thread without a race.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <numeric>
#include <thread>

#include "platform/io_pool.h"
#include "rfb/tcp_byte_stream.h"
#include "support/async.h"
#include "support/child_process.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

class TCPByteStreamTest : public ::testing::Test {
 protected:
  TCPByteStreamTest() : acceptor_(listener_, {boost::asio::ip::address_v4::loopback(), 0}) {
    auto accepted = acceptor_.async_accept(boost::asio::use_future);
    listenerThread_ = std::thread([this] { listener_.run(); });
    stream_ = testing_support::runAwaitable(
        strand_, rfb::TCPByteStream::connect(pool_.makeStrand(), "127.0.0.1", acceptor_.local_endpoint().port()));
    peer_ = accepted.get();
  }
  ~TCPByteStreamTest() override {
    listener_.stop();
    listenerThread_.join();
  }

  // Reads until `total` bytes came or the stream ended; every read expects what is left.
  platform::Bytes readAll(std::size_t total) {
    return testing_support::runAwaitable(strand_, [](std::shared_ptr<rfb::TCPByteStream> stream,
                                                     std::size_t size) -> boost::asio::awaitable<platform::Bytes> {
      platform::Bytes into(size);
      std::size_t have = 0;
      while (have < size) {
        const auto count = co_await stream->readSome({into.data() + have, size - have}, size - have);
        if (count == 0) break;
        have += count;
      }
      into.resize(have);
      co_return into;
    }(stream_, total));
  }

  platform::IoPool pool_{2};
  platform::Strand strand_ = pool_.makeStrand();
  boost::asio::io_context listener_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_ = boost::asio::make_work_guard(listener_);
  tcp::acceptor acceptor_;
  std::shared_ptr<rfb::TCPByteStream> stream_;
  tcp::socket peer_{listener_};
  std::thread listenerThread_;
};

platform::Bytes pattern(std::size_t size) {
  platform::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST_F(TCPByteStreamTest, AReadThatExpectsMoreGetsEveryByteAsItTrickles) {
  const auto sent = pattern(600'000);
  auto writer = std::thread([&] {
    // Pieces far below what the read lets gather, with pauses between them.
    for (std::size_t at = 0; at < sent.size(); at += 50'000) {
      boost::asio::write(peer_, boost::asio::buffer(sent.data() + at, std::min<std::size_t>(50'000, sent.size() - at)));
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_EQ(readAll(sent.size()), sent);
  writer.join();
}

TEST_F(TCPByteStreamTest, TheEndOfTheStreamWakesAReadThatExpectedMore) {
  const auto sent = pattern(1'000);
  boost::asio::write(peer_, boost::asio::buffer(sent));
  std::this_thread::sleep_for(20ms);
  peer_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(200'000), sent) << "the 1,000 bytes, then the end";
}

TEST_F(TCPByteStreamTest, ALargeWriteReachesASlowReaderWhole) {
  const auto sent = pattern(8'000'000);
  auto written = boost::asio::co_spawn(strand_, stream_->write(sent), boost::asio::use_future);
  platform::Bytes received(sent.size());
  std::size_t have = 0;
  while (have < received.size()) {
    have += peer_.read_some(boost::asio::buffer(received.data() + have, std::min<std::size_t>(65'536, received.size() - have)));
    if (have % 1'048'576 < 65'536) std::this_thread::sleep_for(2ms);
  }
  written.get();
  EXPECT_EQ(received, sent);
}

TEST_F(TCPByteStreamTest, CloseEndsAWaitingReadAndLaterOnes) {
  auto reading = boost::asio::co_spawn(
      strand_,
      [](std::shared_ptr<rfb::TCPByteStream> stream) -> boost::asio::awaitable<std::size_t> {
        std::uint8_t byte = 0;
        co_return co_await stream->readSome({&byte, 1}, 1);
      }(stream_),
      boost::asio::use_future);
  std::this_thread::sleep_for(20ms);
  stream_->close();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(reading.get(), std::runtime_error);
  EXPECT_THROW(readAll(1), std::runtime_error);
  EXPECT_THROW(testing_support::runAwaitable(strand_, stream_->write(platform::Bytes{1})), std::runtime_error);
}

// The end can be watched without reading: the peer's orderly end behind bytes still unread,
// its reset, and this side's close each end the watch within a moment, and the bytes are
// still there to read. A cancelled watch ends at once.
TEST_F(TCPByteStreamTest, TheEndIsSeenWithoutReadingAndAWatchCanBeCancelled) {
  const auto sent = pattern(100'000);
  boost::asio::write(peer_, boost::asio::buffer(sent));
  boost::asio::cancellation_signal cancel;
  auto cancelled = boost::asio::co_spawn(strand_, stream_->ended(),
                                         boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  auto watch = boost::asio::co_spawn(strand_, stream_->ended(), boost::asio::use_future);
  EXPECT_EQ(watch.wait_for(300ms), std::future_status::timeout) << "the end seen before it came";
  boost::asio::post(strand_, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  peer_.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(watch.wait_for(5s), std::future_status::ready);
  watch.get();
  EXPECT_EQ(readAll(200'000), sent) << "the bytes, then the end";
}

// What the peer has taken of the writes stands still while it reads nothing, with bytes
// waiting, and counts every byte once it has read them all.
TEST_F(TCPByteStreamTest, DeliveryCountsWhatThePeerTakes) {
  const auto idle = testing_support::runAwaitable(strand_, stream_->delivery());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->taken, 0u);
  EXPECT_FALSE(idle->waiting);
  const std::size_t size = 16'000'000;
  auto written = boost::asio::co_spawn(strand_, stream_->write(pattern(size)), boost::asio::use_future);
  std::optional<rfb::ByteStream::Delivery> stopped;
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        const auto before = testing_support::runAwaitable(strand_, stream_->delivery());
        std::this_thread::sleep_for(200ms);
        stopped = testing_support::runAwaitable(strand_, stream_->delivery());
        return before && stopped && before->taken == stopped->taken && stopped->taken > 0;
      },
      10s));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->waiting);
  platform::Bytes received(65'536);
  for (std::size_t have = 0; have < size;) have += peer_.read_some(boost::asio::buffer(received));
  written.get();
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        const auto now = testing_support::runAwaitable(strand_, stream_->delivery());
        return now && !now->waiting && now->taken == size;
      },
      5s));
  stream_->close();
  EXPECT_FALSE(testing_support::runAwaitable(strand_, stream_->delivery())) << "after the close";
}

// A connected stream and the plain socket at its other end, both on the loopback.
struct ConnectedPair {
  std::shared_ptr<rfb::TCPByteStream> stream;
  tcp::socket peer;
};

ConnectedPair connectPair(platform::IoPool& pool, boost::asio::io_context& listener) {
  tcp::acceptor acceptor(listener, {boost::asio::ip::address_v4::loopback(), 0});
  auto accepted = acceptor.async_accept(boost::asio::use_future);
  auto connecting = boost::asio::co_spawn(
      pool.context(), rfb::TCPByteStream::connect(pool.makeStrand(), "127.0.0.1", acceptor.local_endpoint().port()),
      boost::asio::use_future);
  listener.restart();
  listener.run();
  return {connecting.get(), accepted.get()};
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

TEST(TCPByteStreamEndTest, AResetAndThisSidesCloseEndTheWatch) {
  platform::IoPool pool(2);
  boost::asio::io_context listener;
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    auto [stream, peer] = connectPair(pool, listener);
    auto watch = boost::asio::co_spawn(pool.makeStrand(), stream->ended(), boost::asio::use_future);
    EXPECT_EQ(watch.wait_for(200ms), std::future_status::timeout);
    if (reset) {
      peer.set_option(boost::asio::socket_base::linger(true, 0));
      peer.close();
    } else {
      stream->close();
    }
    ASSERT_EQ(watch.wait_for(5s), std::future_status::ready);
    watch.get();
  }
}

// A server holds a waiting read for every connection it serves, and a waiting write for
// every client that reads slowly: neither may cost a descriptor of its own.
TEST(TCPByteStreamDescriptorTest, AStreamWaitingToReadAndToWriteHoldsOneDescriptor) {
  platform::IoPool pool(2);
  boost::asio::io_context listener;
  std::vector<ConnectedPair> pairs;
  for (int i = 0; i < 20; ++i) pairs.push_back(connectPair(pool, listener));
  const auto before = openDescriptors();
  std::vector<std::future<void>> waits;
  for (auto& pair : pairs) {
    waits.push_back(boost::asio::co_spawn(
        pool.makeStrand(),
        [](std::shared_ptr<rfb::TCPByteStream> s) -> boost::asio::awaitable<void> {
          std::uint8_t byte = 0;
          co_await s->readSome({&byte, 1}, 1);
        }(pair.stream),
        boost::asio::use_future));
    // More than the socket buffers hold: the peer reads nothing.
    waits.push_back(
        boost::asio::co_spawn(pool.makeStrand(), pair.stream->write(platform::Bytes(16'000'000, 1)), boost::asio::use_future));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(openDescriptors(), before) << "descriptors beyond the streams' own while they wait";
  for (auto& pair : pairs) pair.stream->close();
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(wait.get(), std::runtime_error);
  }
  pairs.clear();
}

// Reads and writes on their own threads against close() from a third, many times over, at
// every moment of a wait: while one is being started, under way or just ended. The peer
// trickles bytes and takes some, so that both sides start waits all the time. Every wait
// ends once the stream is closed, and every descriptor is given back. The thread
// sanitizer's build looks at this one.
TEST(TCPByteStreamCloseTest, CloseWhileReadingAndWritingEndsBothWithoutARace) {
  platform::IoPool pool(3);
  boost::asio::io_context listener;
  // The reactors' own descriptors come with their first sockets.
  connectPair(pool, listener).stream->close();
  const auto before = openDescriptors();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto [stream, peer] = connectPair(pool, listener);
    peer.non_blocking(true);
    auto reading = boost::asio::co_spawn(
        pool.makeStrand(),
        [](std::shared_ptr<rfb::TCPByteStream> s, std::size_t expected) -> boost::asio::awaitable<void> {
          platform::Bytes into(100'000);
          while (co_await s->readSome(into, expected) > 0) {
          }
        }(stream, round % 2 == 0 ? 1 : 100'000),
        boost::asio::use_future);
    auto writing = boost::asio::co_spawn(
        pool.makeStrand(),
        [](std::shared_ptr<rfb::TCPByteStream> s) -> boost::asio::awaitable<void> {
          for (;;) co_await s->write(platform::Bytes(300'000, 1));
        }(stream),
        boost::asio::use_future);
    const auto closeAt = std::chrono::steady_clock::now() + std::chrono::microseconds(97 * (round % 31));
    std::uint8_t sink[4096];
    const std::uint8_t piece[16] = {};
    boost::system::error_code ignored;
    do {
      peer.write_some(boost::asio::buffer(piece), ignored);
      peer.read_some(boost::asio::buffer(sink), ignored);
    } while (std::chrono::steady_clock::now() < closeAt);
    stream->close();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "a read that close() did not wake";
    ASSERT_EQ(writing.wait_for(5s), std::future_status::ready) << "a write that close() did not wake";
    EXPECT_THROW(reading.get(), std::runtime_error);
    EXPECT_THROW(writing.get(), std::runtime_error);
  }
  EXPECT_EQ(openDescriptors(), before) << "descriptors left behind by closed streams";
}

}  // namespace
