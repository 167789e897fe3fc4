// The NAT check's fresh-socket queries against a STUN server on loopback that answers as
// each test says.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "platform/io_pool.h"
#include "support/async.h"
#include "support/stun_response.h"
#include "tunnel/nat_check.h"
#include "tunnel/stun.h"
#include "tunnel/udp_socket.h"

namespace {

using platform::Bytes;
using tunnel::SocketAddress;
namespace NATCheck = tunnel::NATCheck;
namespace STUN = tunnel::STUN;
using testing_support::bindingResponse;

// Answers the binding requests it receives as `reply` decides, given the request's number
// (from 0), its transaction and its sender; `reply` gives the datagrams to send back.
class ScriptedServer {
 public:
  using Reply = std::function<std::vector<Bytes>(int number, const STUN::Transaction&, const SocketAddress& sender)>;

  ScriptedServer(platform::IoPool& pool, Reply reply) : strand_(pool.makeStrand()), reply_(std::move(reply)) {
    socket_ = tunnel::UDPSocket::open(0, strand_, [this](platform::ByteView datagram, const SocketAddress& sender) {
      const auto transaction = testing_support::bindingRequestTransaction(datagram);
      if (!transaction) return;
      for (const auto& answer : reply_(requests_++, *transaction, sender)) socket_->send(answer, sender);
    });
  }
  // The socket's state belongs to its strand: closing it from the test's thread would race
  // with a datagram being handed out there.
  ~ScriptedServer() {
    std::promise<void> closed;
    boost::asio::post(strand_, [&] {
      socket_->close();
      closed.set_value();
    });
    closed.get_future().wait();
  }

  SocketAddress address() const { return *SocketAddress::parse("127.0.0.1", socket_->port()); }
  int requests() const { return requests_.load(); }

 private:
  platform::Strand strand_;
  Reply reply_;
  std::shared_ptr<tunnel::UDPSocket> socket_;
  std::atomic<int> requests_{0};
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(NATCheck, EachQueryAsksFromAFreshSocketAndEndsAtTheFirstAnswer) {
  platform::IoPool pool(2);
  std::mutex mutex;
  std::vector<std::uint16_t> senderPorts;
  ScriptedServer server(pool, [&](int, const STUN::Transaction& transaction, const SocketAddress& sender) {
    std::lock_guard lock(mutex);
    senderPorts.push_back(sender.port);
    return std::vector<Bytes>{bindingResponse(transaction, sender)};
  });
  const auto start = std::chrono::steady_clock::now();
  const auto text = testing_support::runAwaitable(pool.makeStrand(), NATCheck::describe(pool.makeStrand(), server.address()));
  EXPECT_LT(since(start), 1.0);  // no query waited for its second request or its give-up

  ASSERT_EQ(senderPorts.size(), 3u);
  EXPECT_EQ(text, "127.0.0.1:" + std::to_string(senderPorts[0]) + ", 127.0.0.1:" + std::to_string(senderPorts[1]) +
                      ", 127.0.0.1:" + std::to_string(senderPorts[2]));
  EXPECT_NE(senderPorts[0], senderPorts[1]);
  EXPECT_NE(senderPorts[1], senderPorts[2]);
}

TEST(NATCheck, AServerThatAnswersOnlyTheFirstQueryLeavesTwoGaps) {
  platform::IoPool pool(2);
  const auto mapped = *SocketAddress::parse("203.0.113.9", 4500);
  ScriptedServer server(pool, [&](int number, const STUN::Transaction& transaction, const SocketAddress&) {
    return number == 0 ? std::vector<Bytes>{bindingResponse(transaction, mapped)} : std::vector<Bytes>{};
  });
  const auto start = std::chrono::steady_clock::now();
  const auto text = testing_support::runAwaitable(pool.makeStrand(), NATCheck::describe(pool.makeStrand(), server.address()));
  const double took = since(start);
  EXPECT_EQ(text, "203.0.113.9:4500, no answer, no answer");
  // Each unanswered query gave up after 1.5 s, having asked twice.
  EXPECT_GE(took, 2 * NATCheck::kGiveUp);
  EXPECT_LT(took, 2 * NATCheck::kGiveUp + 1.0);
  EXPECT_EQ(server.requests(), 1 + 2 * 2);
}

TEST(NATCheck, OnlyAnAnswerWithTheQuerysTransactionCounts) {
  platform::IoPool pool(2);
  const auto mapped = *SocketAddress::parse("198.51.100.4", 6000);
  // The first request gets junk, a response to another transaction and a truncated one;
  // only the second request is answered properly.
  ScriptedServer server(pool, [&](int number, const STUN::Transaction& transaction, const SocketAddress&) {
    if (number > 0) return std::vector<Bytes>{bindingResponse(transaction, mapped)};
    auto other = transaction;
    other[0] ^= 0xff;
    auto truncated = bindingResponse(transaction, mapped);
    truncated.resize(24);
    return std::vector<Bytes>{Bytes{0x04, 1, 2, 3}, bindingResponse(other, mapped), truncated};
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      testing_support::runAwaitable(pool.makeStrand(), NATCheck::mappedAddressOfFreshSocket(pool.makeStrand(), server.address()));
  EXPECT_EQ(result, "198.51.100.4:6000");
  EXPECT_GE(since(start), NATCheck::kSecondRequest);  // the answer to the second request
  EXPECT_EQ(server.requests(), 2);
}

TEST(NATCheck, TheServerIsTheFirstIPv4Address) {
  const auto v6 = *SocketAddress::parse("2001:db8::1", 3478);
  const auto v4 = *SocketAddress::parse("192.0.2.1", 3478);
  const auto later = *SocketAddress::parse("192.0.2.2", 3478);
  EXPECT_EQ(NATCheck::firstIPv4({v6, v4, later}), v4);
  EXPECT_EQ(NATCheck::firstIPv4({v6}), std::nullopt);
  EXPECT_EQ(NATCheck::firstIPv4({}), std::nullopt);
}

}  // namespace
