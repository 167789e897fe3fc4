/*
 * Turns a candidate into text and a hash, and its kind to and from the name used in JSON.
 */
#include "tunnel/candidate.h"

#include "platform/hash_combine.h"
#include "tunnel/socket_address.h"

namespace tunnel {

std::string_view rawValue(Candidate::Kind kind) {
  return kind == Candidate::Kind::host ? "host" : "reflexive";
}

// The exact inverse of rawValue(): a new kind must be added to both. Case counts, so "Host" gives
// no value.
std::optional<Candidate::Kind> candidateKind(std::string_view rawValue) {
  if (rawValue == "host") return Candidate::Kind::host;
  if (rawValue == "reflexive") return Candidate::Kind::reflexive;
  return std::nullopt;
}

std::string Candidate::description() const {
  std::string text(rawValue(kind));
  text += ' ';
  // An ip that does not parse is shown as it stands, without the port.
  if (const auto address = SocketAddress::parse(ip, port)) return text + address->description();
  return text + ip;
}

}  // namespace tunnel

// Hashes the same three fields that the defaulted == compares, so equal candidates have equal
// hashes.
std::size_t std::hash<tunnel::Candidate>::operator()(const tunnel::Candidate& candidate) const noexcept {
  std::size_t seed = 0;
  platform::hashCombine(seed, tunnel::rawValue(candidate.kind));
  platform::hashCombine(seed, candidate.ip);
  platform::hashCombine(seed, candidate.port);
  return seed;
}
