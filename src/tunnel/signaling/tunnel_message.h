#pragma once

// The end-to-end signed message two devices exchange through the signaling server: pairing
// requests and their replies, connection offers and their answers. A reply swaps `from`
// and `to` and repeats the request's `id`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "tunnel/candidate.h"
#include "tunnel/peer_keys.h"
#include "tunnel/relay_ticket.h"
#include "tunnel/signaling/signed_body.h"

namespace tunnel {

class DeviceIdentity;

struct TunnelMessage {
  enum class Kind { pair, paired, offer, waiting, answer, refused };

  // Every message signature covers this label first, so that no other signature made with
  // the same key (the signaling login's, for one) can pass for a message's.
  static constexpr std::string_view signatureContext = "zezudazudo-message-v1:";

  Kind kind = Kind::pair;
  std::string from;  // device IDs
  std::string to;
  double time = 0;  // seconds since 1970 when written
  std::string id;   // UUID text
  std::optional<std::string> token;  // base64url, not decoded here
  std::optional<PeerKeys> keys;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  // An empty list is not the same as none: an offer may carry only a relay.
  std::optional<std::vector<Candidate>> candidates;
  std::optional<RelayTicket> relay;
  std::optional<std::string> reason;
  std::optional<std::string> service;

  // The JSON bytes: the five required keys always, the others only when they hold a value.
  // Throws JsonEncodingError for a time that is not finite or text that is not UTF-8.
  std::string encode() const;
  // None for anything that is not one message: malformed JSON, a missing required key, a
  // value of the wrong type, an unknown kind. Unknown keys are ignored.
  static std::optional<TunnelMessage> decode(::platform::ByteView json);

  // Signs context ‖ JSON bytes with the identity's Ed25519 key. Throws what encoding throws.
  SignedBody signedBy(const DeviceIdentity& identity) const;
  // The message in `body` without looking at the signature: only for reading the keys a
  // pairing request carries, which must then verify it.
  static std::optional<TunnelMessage> peek(const SignedBody& body);
  // The message in `body` when its signature verifies with `sender`'s signing key over the
  // payload bytes exactly as received; they are never re-encoded.
  static std::optional<TunnelMessage> verified(const SignedBody& body, const PeerKeys& sender);

  friend bool operator==(const TunnelMessage&, const TunnelMessage&) = default;
};

std::string_view rawValue(TunnelMessage::Kind kind);
// Exact, case-sensitive.
std::optional<TunnelMessage::Kind> messageKind(std::string_view rawValue);

}  // namespace tunnel
