#pragma once

// A transport address a peer may be reached at: an address of one of its own interfaces
// with its endpoint's port ("host"), or its address as a STUN server saw it ("reflexive").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/json_fields.h"

namespace tunnel {

struct Candidate {
  enum class Kind { host, reflexive };

  Kind kind = Kind::host;
  std::string ip;  // numeric text, not validated: the endpoint skips what does not parse
  std::uint16_t port = 0;

  Candidate() = default;
  Candidate(Kind kind, std::string ip, std::uint16_t port) : kind(kind), ip(std::move(ip)), port(port) {}

  // The addresses of this machine's interfaces that are up and running, with `port`, IPv4
  // first; link-local addresses never, loopback only when asked. Reads the interface list
  // afresh at each call; an unreadable list gives an empty one.
  static std::vector<Candidate> host(std::uint16_t port, bool includeLoopback);

  // "host 10.0.0.2:4500", "reflexive [2001:db8::1]:4500", or "host name" when the ip is
  // not numeric.
  std::string description() const;

  // Texts compare as texts: two spellings of one IPv6 address are different candidates.
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

std::string_view rawValue(Candidate::Kind kind);
std::optional<Candidate::Kind> candidateKind(std::string_view rawValue);

// Keys in the order kind, ip, port. Reading is strict: all three keys, "kind" exactly one
// of the raw values, "port" an integer from 0 to 65535.
template <typename Json>
void to_json(Json& json, const Candidate& candidate) {
  json = Json::object();
  json["kind"] = std::string(rawValue(candidate.kind));
  json["ip"] = candidate.ip;
  json["port"] = candidate.port;
}

template <typename Json>
void from_json(const Json& json, Candidate& candidate) {
  const auto kindText = json_fields::string(json, "kind");
  const auto kind = candidateKind(kindText);
  if (!kind) throw JsonDecodingError("\"kind\" is neither \"host\" nor \"reflexive\"");
  candidate = Candidate(*kind, json_fields::string(json, "ip"), json_fields::port(json, "port"));
}

}  // namespace tunnel

template <>
struct std::hash<tunnel::Candidate> {
  std::size_t operator()(const tunnel::Candidate& candidate) const noexcept;
};
