// Our binding request against a real STUN server on loopback.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <mutex>

#include "platform/random.h"
#include "support/child_process.h"
#include "support/coturn.h"
#include "tunnel/stun.h"
#include "tunnel/udp_socket.h"

namespace {

using tunnel::SocketAddress;
namespace STUN = tunnel::STUN;

// Asks a coturn server for the socket's mapped address over IPv4 and then IPv6 loopback, through
// one socket. The receive callback appends each parsed response to a shared vector under the
// mutex, while the test thread polls that vector for its transaction. Sends and the final close
// are posted to the strand rather than called from the test thread.
TEST(StunWithCoturn, MappedAddressIsTheSocketsOwn) {
  if (!testing_support::Coturn::available()) GTEST_SKIP() << "turnserver is not installed";
  const testing_support::Coturn server;
  platform::IoPool pool(1);
  const auto strand = pool.makeStrand();

  std::mutex mutex;
  std::vector<STUN::Response> responses;
  const auto socket = tunnel::UDPSocket::open(0, strand, [&](platform::ByteView payload, const SocketAddress&) {
    if (!STUN::isSTUN(payload)) return;
    if (auto response = STUN::parseResponse(payload)) {
      std::lock_guard lock(mutex);
      responses.push_back(*response);
    }
  });

  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    STUN::Transaction transaction;
    platform::randomFill(transaction);
    const auto target = *SocketAddress::parse(ip, server.port());
    const auto answered = [&]() -> std::optional<STUN::Response> {
      std::lock_guard lock(mutex);
      for (const auto& r : responses) {
        // Answers from the first address stay in the vector, so only the transaction tells them
        // apart. A retry reuses it, and the first match wins.
        if (r.transaction == transaction) return r;
      }
      return std::nullopt;
    };
    // The server may still be starting: ask again every 100 ms, as the endpoint does.
    const bool gotAnswer = testing_support::waitUntil(
        [&] {
          if (answered()) return true;
          boost::asio::post(strand, [&] { socket->send(STUN::request(transaction), target); });
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return answered().has_value();
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(gotAnswer) << "no answer; see " << server.logPath();
    const auto response = *answered();
    // Nothing translates addresses on loopback, so the server must see the target IP and the port
    // the system chose for port 0.
    EXPECT_EQ(response.address, *SocketAddress::parse(ip, socket->port()));
  }
  // The wait keeps the socket and the promise alive until the posted close has used them.
  std::promise<void> closed;
  boost::asio::post(strand, [&] {
    socket->close();
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace
