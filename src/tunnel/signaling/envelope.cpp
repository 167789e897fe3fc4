/*
 * Converts signaling frames between the Envelope struct and JSON text, treating the two directions
 * differently. Writing goes through an ordered object, which keeps keys in insertion order, and
 * skips unset fields. Reading parses the whole text first and then takes each known key through a
 * typed reader, so a wrong type throws, except in "body", where it reads as absent.
 */
#include "tunnel/signaling/envelope.h"

#include <nlohmann/json.hpp>

#include "tunnel/json_fields.h"

namespace tunnel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// nlohmann's parser stores non-negative integers as unsigned and negative ones as signed, so both
// kinds are handled here. 9223372036854775807 is accepted, one more would not fit int64 and
// throws, and so does a fraction such as 1.5.
std::int64_t integer(const json& object, const char* key) {
  const json& value = json_fields::member(object, key);
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  throw JsonDecodingError(std::string("\"") + key + "\" is not an integer");
}

// Only the two JSON error types are turned into "no body"; any other exception, such as a failed
// allocation, still leaves decode().
std::optional<SignedBody> lenientBody(const json& object) {
  const auto found = object.find("body");
  if (found == object.end() || found->is_null()) return std::nullopt;
  try {
    return found->get<SignedBody>();
  } catch (const JsonDecodingError&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string Envelope::encode() const {
  ordered_json object;
  object["type"] = type;
  // The argument order here is the key order in the text.
  json_fields::putIfPresent(object, "device", device, "signing", signing, "agreement", agreement, "signature",
                            signature, "to", to, "from", from, "ref", ref, "body", body, "code", code, "nonce", nonce,
                            "session", session, "udpHost", udpHost, "udpPort", udpPort, "invitation", invitation);
  return json_fields::text(object);
}

Envelope Envelope::decode(std::string_view text) {
  const json object = json::parse(text);
  using json_fields::optional;
  using json_fields::string;
  Envelope envelope;
  envelope.type = string(object, "type");
  envelope.device = optional(object, "device", string<json>);
  envelope.signing = optional(object, "signing", string<json>);
  envelope.agreement = optional(object, "agreement", string<json>);
  envelope.signature = optional(object, "signature", string<json>);
  envelope.to = optional(object, "to", string<json>);
  envelope.from = optional(object, "from", string<json>);
  envelope.ref = optional(object, "ref", string<json>);
  envelope.body = lenientBody(object);
  envelope.code = optional(object, "code", string<json>);
  envelope.nonce = optional(object, "nonce", string<json>);
  envelope.session = optional(object, "session", string<json>);
  envelope.udpHost = optional(object, "udpHost", string<json>);
  envelope.udpPort = optional(object, "udpPort", integer);
  envelope.invitation = optional(object, "invitation", string<json>);
  return envelope;
}

}  // namespace tunnel
