#pragma once

// An invitation to pair with this device: its public keys, a single-use token, the
// signaling server where it can be reached, its name and platform. It travels as a pairing
// link (a QR code, pasted text, or the answer to a pairing-code lookup).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/url.h"
#include "tunnel/peer_keys.h"

namespace tunnel {

struct PairingInvitation {
  static constexpr std::size_t kTokenSize = 16;

  PeerKeys keys;
  ::platform::Bytes token;
  // ws or wss.
  ::platform::Url signalingURL;
  std::string name;
  std::string platform;

  PairingInvitation(PeerKeys keys, ::platform::Bytes token, ::platform::Url signalingURL, std::string name,
                    std::string platform)
      : keys(std::move(keys)),
        token(std::move(token)),
        signalingURL(std::move(signalingURL)),
        name(std::move(name)),
        platform(std::move(platform)) {}

  // The ID a controller addresses its pairing request to.
  std::string deviceID() const { return keys.deviceID(); }

  // zezudazudo://pair?v=1&s=..&a=..&t=..&u=..&n=..&p=..
  ::platform::Url link() const;

  // None unless `link` is a valid pairing link; never says which check failed.
  static std::optional<PairingInvitation> fromLink(const ::platform::Url& link);
  // The link text as pasted: white space at both ends is dropped, inner white space is not.
  static std::optional<PairingInvitation> fromText(std::string_view text);

  friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

}  // namespace tunnel
