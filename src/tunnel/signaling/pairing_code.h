#pragma once

// A 9-digit pairing code: the short stand-in for a pairing link that the signaling server
// hands out for the current invitation and that the user types on another device.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace tunnel {

struct PairingInvitation;

class PairingCode {
 public:
  // Reads a typed or received code: every white-space character (line breaks included)
  // and every hyphen-minus is dropped, and exactly nine ASCII digits must remain.
  // Other separators and non-ASCII digits give none.
  static std::optional<PairingCode> parse(std::string_view text);

  // The built-in signaling server: wss, the host set at build time, "/zezudazudo/signal".
  static const platform::Url& defaultSignalingURL();

  const std::string& digits() const { return digits_; }
  // "ddd ddd ddd".
  std::string formatted() const;

  // Asks the signaling server at `signalingURL` for the invitation registered under this
  // code, through a short-lived session with a throwaway identity. Plain ws is accepted
  // only for a loopback host; any other URL gives PairingCodeError::unavailable before
  // anything is opened. Throws the session's and the lookup's errors and, when the caller
  // is cancelled, a cancellation error. The code and the URL are copied at the call.
  boost::asio::awaitable<PairingInvitation> invitation(platform::Url signalingURL) const;

  friend bool operator==(const PairingCode&, const PairingCode&) = default;

 private:
  explicit PairingCode(std::string digits) : digits_(std::move(digits)) {}
  std::string digits_;
};

}  // namespace tunnel
