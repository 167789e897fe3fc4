#pragma once

#include <optional>
#include <string>

#include "platform/bytes.h"

namespace rfb {

// What a client session authenticates with.
struct RFBCredentials {
  // Apple Diffie-Hellman authentication's user name; a non-empty name also makes that
  // security type the first choice.
  std::string username;
  // For VNC and Apple Diffie-Hellman authentication.
  std::string password;
  // ClientInit's shared flag.
  bool shared = false;
  // The Diffie-Hellman private exponent; none draws a fresh random one each time.
  std::optional<platform::Bytes> diffieHellmanPrivateKey;

  RFBCredentials(std::string username_, std::string password_, bool shared_,
                 std::optional<platform::Bytes> diffieHellmanPrivateKey_)
      : username(std::move(username_)), password(std::move(password_)), shared(shared_),
        diffieHellmanPrivateKey(std::move(diffieHellmanPrivateKey_)) {}

  friend bool operator==(const RFBCredentials&, const RFBCredentials&) = default;
};

}  // namespace rfb
