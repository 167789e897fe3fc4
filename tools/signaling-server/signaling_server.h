#pragma once

// A signaling server for tests and local runs: the WebSocket service (challenge, signed
// hello checked against the device ID, welcome, forwarding with offline errors, "replaced"
// for the older of two logins), relay tickets with the UDP relay, STUN answers on the same
// UDP port, and pairing codes with expiry and lookup limits. Each connection's frames wait
// in a bounded queue of its own, so a device that does not read holds up nobody else. Log
// lines as EventLog words them.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/websocket.h"
#include "signaling-server/pairing_codes.h"
#include "signaling-server/udp_service.h"

namespace signaling_server {

struct Options {
  std::string host = "127.0.0.1";  // numeric; both services listen here
  std::uint16_t port = 0;          // WebSocket; 0 picks a free one
  std::uint16_t udpPort = 0;
  // Both set: the service speaks wss.
  std::optional<std::string> certificateChain;
  std::optional<std::string> privateKey;
  PairingCodes::Limits codes;
  double helloTimeout = 10;
  // Each accepted login's nonce, public key (PEM) and signature are written here, for
  // checking the signature with other tools.
  std::optional<std::string> loginDumpDirectory;
  std::function<void(const std::string&)> log;
  // A line for every repeatable event too (each forward, each STUN answer), for tests and
  // benchmarks that count or time them.
  bool logEveryEvent = false;
};

class Server {
 public:
  // Listens at once; throws when a port cannot be bound.
  Server(boost::asio::any_io_executor executor, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ws://host:port/zezudazudo/signal (wss with TLS).
  std::string url() const;
  std::uint16_t port() const;
  std::uint16_t udpPort() const;
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace signaling_server
