#pragma once

// A relay server's address and a session on it, for the controller's path through the
// signaling server's relay.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base64.h"
#include "platform/bytes.h"
#include "tunnel/json_fields.h"

namespace tunnel {

struct RelayTicket {
  // Every reader of a relayed wrapper takes exactly this many bytes as the session.
  static constexpr std::size_t kSessionSize = 16;

  std::string server;  // host name or numeric address, not validated
  std::uint16_t port = 0;
  platform::Bytes session;

  RelayTicket() = default;
  RelayTicket(std::string server, std::uint16_t port, platform::Bytes session)
      : server(std::move(server)), port(port), session(std::move(session)) {}

  friend bool operator==(const RelayTicket&, const RelayTicket&) = default;
};

// Keys in the order server, port, session (standard base64). A session of any other size
// than 16 bytes is refused when read: the wrappers built from it would be misread by the
// relay and by the peer.
template <typename Json>
void to_json(Json& json, const RelayTicket& ticket) {
  json = Json::object();
  json["server"] = ticket.server;
  json["port"] = ticket.port;
  json["session"] = platform::base64Encode(ticket.session);
}

template <typename Json>
void from_json(const Json& json, RelayTicket& ticket) {
  auto server = json_fields::string(json, "server");
  const auto port = json_fields::port(json, "port");
  auto session = json_fields::base64(json, "session");
  if (session.size() != RelayTicket::kSessionSize) {
    throw JsonDecodingError("\"session\" is not 16 bytes");
  }
  ticket = RelayTicket(std::move(server), port, std::move(session));
}

}  // namespace tunnel

template <>
struct std::hash<tunnel::RelayTicket> {
  std::size_t operator()(const tunnel::RelayTicket& ticket) const noexcept;
};
