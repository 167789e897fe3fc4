// Two endpoints in one process: dialing, the log lines of both sides, statistics, bulk
// transfers in both directions at once, and the owner's work beside a flood of junk.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "endpoint_fixture.h"
#include "platform/crypto.h"
#include "platform/random.h"
#include "support/udp_peer.h"

namespace tunnel::testing {
namespace {

using platform::Bytes;

// Deterministic content: a transfer that arrives reordered or cut shows in the digest.
Bytes patternChunk(std::uint64_t offset, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t n = offset + i;
    out[i] = static_cast<std::uint8_t>((n * 2654435761u) >> 13);
  }
  return out;
}

boost::asio::awaitable<platform::crypto::Digest> sendPattern(std::shared_ptr<TunnelConnection> connection,
                                                          std::uint64_t total) {
  platform::crypto::Sha256 digest;
  constexpr std::size_t chunk = 256 * 1024;
  for (std::uint64_t offset = 0; offset < total; offset += chunk) {
    auto bytes = patternChunk(offset, static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - offset)));
    digest.update(bytes);
    co_await connection->write(std::move(bytes));
  }
  co_return digest.finish();
}

// Reads `total` bytes, or what arrives before the end of the stream.
boost::asio::awaitable<std::pair<std::uint64_t, platform::crypto::Digest>> receiveAll(
    std::shared_ptr<TunnelConnection> connection, std::uint64_t total) {
  platform::crypto::Sha256 digest;
  std::uint64_t received = 0;
  while (received < total) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(262144, total - received));
    auto bytes = co_await connection->read(wanted);
    if (bytes.empty()) break;
    received += bytes.size();
    digest.update(bytes);
  }
  co_return std::pair{received, digest.finish()};
}

TEST(EndpointLoopbackTest, ConnectsAndLogsBothSides) {
  EndpointPair pair;
  auto dialed = pair.connect();
  auto answered = pair.accepted();
  ASSERT_TRUE(dialed);
  ASSERT_TRUE(answered);

  const std::string answerAddress = "127.0.0.1:" + std::to_string(pair.answer->localPort());
  const std::string dialAddress = "127.0.0.1:" + std::to_string(pair.dial->localPort());
  EXPECT_TRUE(pair.dialLog.contains("Connected direct " + answerAddress)) << ::testing::PrintToString(pair.dialLog.lines());
  EXPECT_TRUE(testing_support::waitUntil([&] { return pair.answerLog.contains("Accepted direct " + dialAddress); },
                                         std::chrono::seconds(5)));
  EXPECT_EQ(dialed->initialRoute(), "direct " + answerAddress);
  EXPECT_EQ(answered->initialRoute(), "direct " + dialAddress);
  EXPECT_FALSE(dialed->isRelayed());
  EXPECT_EQ(dialed->peerKey(), pair.answerIdentity.publicKeys().agreement);
  EXPECT_EQ(answered->peerKey(), pair.dialIdentity.publicKeys().agreement);
  EXPECT_FALSE(answered->service());

  pair.run(dialed->write(platform::toBytes("hello")));
  EXPECT_EQ(platform::toString(pair.run(answered->read(100))), "hello");
  pair.run(answered->write(platform::toBytes("back")));
  EXPECT_EQ(platform::toString(pair.run(dialed->read(100))), "back");

  const auto statistics = pair.run(dialed->statistics());
  ASSERT_TRUE(statistics);
  EXPECT_EQ(statistics->route, TunnelRoute::local);
  EXPECT_TRUE(statistics->roundTripTime);
  EXPECT_EQ(pair.run(answered->statistics())->dataSegmentsReceived, 1);
  EXPECT_EQ(pair.acceptedCount(), 1u);
}

TEST(EndpointLoopbackTest, CarriesBulkDataBothWaysAtOnce) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  ASSERT_TRUE(dialed && answered);
  // ZEZ_BULK_BYTES makes it the long check that the release build runs with 1 GiB.
  const char* configured = std::getenv("ZEZ_BULK_BYTES");
  const std::uint64_t total = configured ? std::stoull(configured) : 48ull << 20;
  auto executor = pair.pool().context().get_executor();
  auto up = boost::asio::co_spawn(executor, sendPattern(dialed, total), boost::asio::use_future);
  auto down = boost::asio::co_spawn(executor, sendPattern(answered, total), boost::asio::use_future);
  auto upReceived = boost::asio::co_spawn(executor, receiveAll(answered, total), boost::asio::use_future);
  auto downReceived = boost::asio::co_spawn(executor, receiveAll(dialed, total), boost::asio::use_future);
  for (auto* future : {&upReceived, &downReceived}) {
    ASSERT_EQ(future->wait_for(std::chrono::seconds(900)), std::future_status::ready);
  }
  // Both close once both directions have arrived: a side closed earlier keeps its session
  // only for a few seconds of reading, which a loaded machine may not give the other way.
  dialed->close();
  answered->close();
  const auto [upBytes, upDigest] = upReceived.get();
  const auto [downBytes, downDigest] = downReceived.get();
  EXPECT_EQ(upBytes, total);
  EXPECT_EQ(downBytes, total);
  EXPECT_EQ(upDigest, up.get());
  EXPECT_EQ(downDigest, down.get());
}

// Junk inits from a thread of its own to one port, `perSecond` of them (0: as fast as it
// can send), until it is stopped or runs out of time.
class JunkInitFlood {
 public:
  JunkInitFlood(std::uint16_t port, std::chrono::seconds limit, double perSecond = 0)
      : thread_([this, port, limit, perSecond] {
          testing_support::UdpPeer source;
          const auto target = SocketAddress::ipv4({127, 0, 0, 1}, port);
          const auto start = std::chrono::steady_clock::now();
          Bytes junk(109);
          double sent = 0;
          while (!stop_.load()) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (elapsed > static_cast<double>(limit.count())) {
              ranOut_ = true;
              return;
            }
            if (perSecond > 0 && sent > perSecond * elapsed) {
              std::this_thread::sleep_for(std::chrono::microseconds(100));
              continue;
            }
            platform::randomFill(junk);
            junk[0] = 0x01;
            source.send(junk, target);
            ++sent;
          }
        }) {}
  ~JunkInitFlood() { stop(); }
  // True when it ran out of time before it was stopped.
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return ranOut_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ranOut_{false};
  std::thread thread_;
};

TEST(EndpointLoopbackTest, AFloodOfJunkInitsLeavesTheOwnersWorkItsTurn) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  ASSERT_TRUE(dialed && answered);
  pair.run(dialed->write(platform::toBytes("before")));
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return pair.run(answered->statistics())->dataSegmentsReceived == 1; }, std::chrono::seconds(5)));
  // Each junk init costs the answering side a key agreement before it fails, so the flood
  // keeps its socket's queue full for as long as it lasts. What it crowds out of the queue
  // is lost like traffic on a congested link; the work already on the strand is not.
  JunkInitFlood flood(pair.answer->localPort(), std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(platform::toString(pair.run(answered->read(100), std::chrono::seconds(20))), "before");
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(pair.run(answered->statistics(), std::chrono::seconds(20)));
    EXPECT_EQ(pair.run(pair.answer->counts(), std::chrono::seconds(20)).sessions, 1u);
  }
  // Had the flood held the answering side's strand, none of that could have finished
  // before the flood ran out.
  EXPECT_FALSE(flood.stop());
}

TEST(EndpointLoopbackTest, ALiveConnectionKeepsCarryingThroughAFloodOfJunkInits) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  ASSERT_TRUE(dialed && answered);
  // Far more inits than the answering side could run its key agreement for.
  JunkInitFlood flood(pair.answer->localPort(), std::chrono::seconds(30), 20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Bytes block(256 * 1024, 0x5a);
  for (int i = 0; i < 4; ++i) {
    pair.run(dialed->write(block), std::chrono::seconds(20));
    std::size_t received = 0;
    while (received < block.size()) received += pair.run(answered->read(262144), std::chrono::seconds(20)).size();
    pair.run(answered->write(platform::toBytes("got it")), std::chrono::seconds(20));
    EXPECT_EQ(platform::toString(pair.run(dialed->read(100), std::chrono::seconds(20))), "got it");
  }
  EXPECT_FALSE(flood.stop());
  EXPECT_EQ(pair.run(pair.answer->counts()).sessions, 1u);
}

}  // namespace
}  // namespace tunnel::testing
