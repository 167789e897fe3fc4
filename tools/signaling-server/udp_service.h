#pragma once

// The server's UDP port: STUN binding requests get a success response with the sender's
// address, and relayed wrappers of a known relay session go on, unchanged, to the other
// side of that session. A side's address is the one its datagrams come from; while that
// address keeps sending, a datagram naming the side from elsewhere (a forged source) is
// dropped, so one datagram cannot turn a session's traffic towards a third party. Nothing
// is sent to, or taken from, the server's own port on any address of this machine, so that
// a wrapper cannot make the relay feed itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "event_log/event_log.h"

namespace signaling_server {

class UdpService : public std::enable_shared_from_this<UdpService> {
 public:
  // How long a side's address must have been silent before another may take its place, as a
  // NAT that gives the side a new mapping would. An idle tunnel still sends a keepalive every
  // 5 s, so a live side is never silent this long; a rebound side's stream, which gives up
  // after 20 s without a word, outlasts the wait.
  static constexpr std::chrono::seconds kRebindQuiet{10};

  // Binds at once; throws boost::system::system_error when that fails.
  UdpService(boost::asio::any_io_executor executor, const std::string& address, std::uint16_t port,
             std::shared_ptr<event_log::EventLog> log);
  void start();
  void stop();
  std::uint16_t port() const { return port_; }

  // Makes `session` known; sessions unused for `idleLifetime` are forgotten.
  void addSession(const platform::Bytes& session);

  // The Binding Success Response to `request` from `from`; none unless it is a Binding Request.
  static std::optional<platform::Bytes> bindingResponse(platform::ByteView request,
                                                        const boost::asio::ip::udp::endpoint& from);

 private:
  struct Session {
    std::optional<boost::asio::ip::udp::endpoint> sides[2];
    std::chrono::steady_clock::time_point heard[2];
    std::chrono::steady_clock::time_point lastUsed;
  };
  void receive();
  void handle(std::size_t size);
  // This socket itself, reached through any address of this machine.
  bool isOwn(const boost::asio::ip::udp::endpoint& endpoint) const;

  boost::asio::any_io_executor strand_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  std::shared_ptr<event_log::EventLog> log_;
  boost::asio::ip::address bound_;
  // With a wildcard bind: the machine's addresses when the service started.
  std::vector<boost::asio::ip::address> ownAddresses_;
  std::array<std::uint8_t, 65536> buffer_{};
  boost::asio::ip::udp::endpoint from_;
  std::mutex mutex_;
  std::map<platform::Bytes, Session> sessions_;
  std::chrono::steady_clock::duration idleLifetime_ = std::chrono::minutes(10);
};

}  // namespace signaling_server
