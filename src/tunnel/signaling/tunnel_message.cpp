/*
 * Turns tunnel messages into JSON and back, and signs and checks the exact bytes of that JSON.
 * Signing encodes a message once, signs a fixed label followed by those bytes, and carries the
 * same bytes as base64url text. Verifying undoes the base64url, checks the signature over label
 * and bytes, and parses only after that. Both reading paths end in the same decoder, which reports
 * bad input as no value instead of throwing.
 */
#include "tunnel/signaling/tunnel_message.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/base64.h"
#include "tunnel/device_identity.h"
#include "tunnel/json_fields.h"

namespace tunnel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both directions of the kind mapping search this table. A kind without a row would be encoded as
// an empty text, which decoding then rejects as unknown.
constexpr std::pair<TunnelMessage::Kind, std::string_view> kKinds[] = {
    {TunnelMessage::Kind::pair, "pair"},       {TunnelMessage::Kind::paired, "paired"},
    {TunnelMessage::Kind::offer, "offer"},     {TunnelMessage::Kind::waiting, "waiting"},
    {TunnelMessage::Kind::answer, "answer"},   {TunnelMessage::Kind::refused, "refused"},
};

::platform::Bytes signedBytes(::platform::ByteView payload) {
  // Signer and verifier both build their input here, so they agree on the layout: the label's 22
  // bytes, then the payload. A 100-byte payload gives 122 bytes, with the payload starting at
  // offset 22.
  const auto context = ::platform::view(TunnelMessage::signatureContext);
  // One allocation of the final size; appending to a vector built from the label made
  // GCC 12 warn falsely about the copy's bounds.
  ::platform::Bytes bytes(context.size() + payload.size());
  std::copy(context.begin(), context.end(), bytes.begin());
  std::copy(payload.begin(), payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(context.size()));
  return bytes;
}

// Reports a bad field by throwing; decode() turns that into no value.
TunnelMessage read(const json& object) {
  using namespace json_fields;
  const auto kind = messageKind(string(object, "kind"));
  if (!kind) throw JsonDecodingError("unknown \"kind\"");
  TunnelMessage message;
  message.kind = *kind;
  message.from = string(object, "from");
  message.to = string(object, "to");
  message.time = number(object, "time");
  message.id = string(object, "id");
  message.token = optional(object, "token", string<json>);
  message.keys = optional(object, "keys", record<PeerKeys, json>);
  message.name = optional(object, "name", string<json>);
  message.platform = optional(object, "platform", string<json>);
  message.candidates = optional(object, "candidates", record<std::vector<Candidate>, json>);
  message.relay = optional(object, "relay", record<RelayTicket, json>);
  message.reason = optional(object, "reason", string<json>);
  message.service = optional(object, "service", string<json>);
  return message;
}

}  // namespace

std::string_view rawValue(TunnelMessage::Kind kind) {
  for (const auto& [k, text] : kKinds) {
    if (k == kind) return text;
  }
  return {};
}

std::optional<TunnelMessage::Kind> messageKind(std::string_view text) {
  for (const auto& [kind, raw] : kKinds) {
    if (raw == text) return kind;
  }
  return std::nullopt;
}

std::string TunnelMessage::encode() const {
  // An ordered object keeps keys in the order they are inserted, where the plain json type would
  // sort them. Verification does not depend on this order, because it uses the bytes as received.
  ordered_json object = ordered_json::object();
  object["kind"] = std::string(rawValue(kind));
  object["from"] = from;
  object["to"] = to;
  // JSON has no NaN or infinity, and the library would write null for them, so the time is checked
  // first.
  object["time"] = json_fields::finite(time, "time");
  object["id"] = id;
  json_fields::putIfPresent(object, "token", token, "keys", keys, "name", name, "platform", platform, "candidates",
                            candidates, "relay", relay, "reason", reason, "service", service);
  return json_fields::text(object);
}

std::optional<TunnelMessage> TunnelMessage::decode(::platform::ByteView bytes) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  const json object = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (object.is_discarded()) return std::nullopt;
  // Well-formed JSON can still fail to be a message: an object whose kind is "hello" parses, but
  // read() throws for it.
  try {
    return read(object);
  } catch (const JsonDecodingError&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

SignedBody TunnelMessage::signedBy(const DeviceIdentity& identity) const {
  // Encoded once and used for both the signature and the transported payload, so the two cannot
  // differ by a byte.
  const std::string payload = encode();
  const auto signature = identity.sign(signedBytes(::platform::view(payload)));
  return {::platform::base64URLEncode(::platform::view(payload)), ::platform::base64URLEncode(signature)};
}

std::optional<TunnelMessage> TunnelMessage::peek(const SignedBody& body) {
  // The signature text is not even decoded here, so a malformed one does not prevent reading the
  // payload.
  const auto payload = ::platform::base64URLDecode(body.payload);
  if (!payload) return std::nullopt;
  return decode(*payload);
}

std::optional<TunnelMessage> TunnelMessage::verified(const SignedBody& body, const PeerKeys& sender) {
  const auto payload = ::platform::base64URLDecode(body.payload);
  if (!payload) return std::nullopt;
  const auto signature = ::platform::base64URLDecode(body.signature);
  if (!signature) return std::nullopt;
  // The check comes before parsing, so only bytes signed with the sender's key reach the JSON
  // decoder. A result proves which key signed; `from`, `to` and `time` are returned as read,
  // without being compared with anything.
  if (!sender.verify(*signature, signedBytes(*payload))) return std::nullopt;
  return decode(*payload);
}

}  // namespace tunnel
