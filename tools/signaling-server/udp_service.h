#pragma once

// The server's UDP port: STUN binding requests get a success response with the sender's
// address, and relayed wrappers of a known relay session go on, unchanged, to the other
// side of that session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bytes.h"

namespace signaling_server {

class UdpService : public std::enable_shared_from_this<UdpService> {
 public:
  using Log = std::function<void(const std::string&)>;

  // Binds at once; throws boost::system::system_error when that fails.
  UdpService(boost::asio::any_io_executor executor, const std::string& address, std::uint16_t port, Log log);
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
    std::chrono::steady_clock::time_point lastUsed;
  };
  void receive();
  void handle(std::size_t size);

  boost::asio::any_io_executor strand_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  Log log_;
  std::array<std::uint8_t, 65536> buffer_{};
  boost::asio::ip::udp::endpoint from_;
  std::mutex mutex_;
  std::map<platform::Bytes, Session> sessions_;
  std::chrono::steady_clock::duration idleLifetime_ = std::chrono::minutes(10);
};

}  // namespace signaling_server
