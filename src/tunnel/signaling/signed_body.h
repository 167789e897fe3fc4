#pragma once

// A tunnel message as it travels through the signaling server: the message's exact JSON
// bytes and the sender's signature over them, both as unpadded base64url text. The server
// forwards it unchanged.

#include <string>

#include "tunnel/json_fields.h"

namespace tunnel {

struct SignedBody {
  std::string payload;
  std::string signature;

  friend bool operator==(const SignedBody&, const SignedBody&) = default;
};

template <typename Json>
void to_json(Json& json, const SignedBody& body) {
  json = Json::object();
  json["payload"] = body.payload;
  json["signature"] = body.signature;
}

template <typename Json>
void from_json(const Json& json, SignedBody& body) {
  body = SignedBody{json_fields::string(json, "payload"), json_fields::string(json, "signature")};
}

}  // namespace tunnel
