#pragma once

// One frame of the signaling protocol: a JSON object with a "type" and the optional keys
// that type uses. Absent keys are left out when written; unknown keys are ignored and null
// counts as absent when read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/signaling/signed_body.h"

namespace tunnel {

struct Envelope {
  std::string type;
  std::optional<std::string> device;
  std::optional<std::string> signing;
  std::optional<std::string> agreement;
  std::optional<std::string> signature;
  std::optional<std::string> to;
  std::optional<std::string> from;
  std::optional<std::string> ref;
  std::optional<SignedBody> body;
  std::optional<std::string> code;
  std::optional<std::string> nonce;
  std::optional<std::string> session;
  std::optional<std::string> udpHost;
  // Any integer the frame carries; callers check the range they need.
  std::optional<std::int64_t> udpPort;
  std::optional<std::string> invitation;

  // The compact JSON text, keys in the order of the fields. Throws JsonEncodingError for
  // text that is not UTF-8.
  std::string encode() const;
  // Throws JsonDecodingError (or nlohmann's parse error) for anything that is not a JSON
  // object with a string "type" and keys of the right types. A "body" that is not a signed
  // body does not fail the frame: it reads as no body, so that whoever can reach a device
  // cannot end its connection by sending it a malformed message.
  static Envelope decode(std::string_view json);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace tunnel
