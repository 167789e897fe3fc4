// The pairing link: writing it from an invitation and reading it back.

#include <algorithm>

#include "platform/base64.h"
#include "platform/unicode_text.h"
#include "tunnel/signaling/device_platform.h"
#include "tunnel/signaling/pairing_invitation.h"

namespace tunnel {
namespace {

// Shared by link() and fromLink(), so changing one of these makes links written earlier
// unreadable.
constexpr std::string_view kScheme = "zezudazudo";
constexpr std::string_view kHost = "pair";
constexpr std::string_view kVersion = "1";

using Items = std::vector<::platform::Url::QueryItem>;

// The value of the first item with that name; none when it is missing or has no "=".
std::optional<std::string> value(const Items& items, std::string_view name) {
  // With a repeated name the first item wins, and later ones are ignored.
  const auto found = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.name == name; });
  if (found == items.end()) return std::nullopt;
  return found->value;
}

// None covers both a missing item and text that does not decode, so callers need a single check.
std::optional<::platform::Bytes> bytes(const Items& items, std::string_view name) {
  const auto text = value(items, name);
  if (!text) return std::nullopt;
  return ::platform::base64URLDecode(*text);
}

}  // namespace

::platform::Url PairingInvitation::link() const {
  // Keys and token are raw bytes, hence the base64url text; the other values go in as they are.
  return ::platform::Url::make(kScheme, kHost,
                               {
                                   {"v", std::string(kVersion)},
                                   {"s", ::platform::base64URLEncode(keys.signing)},
                                   {"a", ::platform::base64URLEncode(keys.agreement)},
                                   {"t", ::platform::base64URLEncode(token)},
                                   {"u", signalingURL.text()},
                                   {"n", name},
                                   {"p", platform},
                               });
}

// Checks run from the outer form inwards, and nothing is built until the parts it needs have
// passed.
std::optional<PairingInvitation> PairingInvitation::fromLink(const ::platform::Url& link) {
  if (link.scheme() != kScheme || link.host() != kHost) return std::nullopt;
  const auto items = link.queryItems();
  if (!items) return std::nullopt;
  // A missing "v" is an empty optional, which differs from "1" and is refused here too.
  if (value(*items, "v") != kVersion) return std::nullopt;
  auto signing = bytes(*items, "s");
  auto agreement = bytes(*items, "a");
  auto token = bytes(*items, "t");
  // The token's length is checked here, the keys' form only once PeerKeys has been built below.
  if (!signing || !agreement || !token || token->size() != kTokenSize) return std::nullopt;
  const auto urlText = value(*items, "u");
  if (!urlText) return std::nullopt;
  auto url = ::platform::Url::parse(*urlText);
  if (!url || (url->scheme() != "wss" && url->scheme() != "ws")) return std::nullopt;
  PeerKeys keys(std::move(*signing), std::move(*agreement));
  if (!keys.isWellFormed()) return std::nullopt;
  // Unlike the items above, name and platform may be missing. A missing name becomes empty.
  auto name = value(*items, "n").value_or("");
  auto platformName = value(*items, "p").value_or("");
  // A missing and an empty platform both read as "mac", so an invitation with an empty platform
  // does not compare equal after a round trip through its link.
  if (platformName.empty()) platformName = DevicePlatform::mac;
  // Names end up in stored records and messages, which carry only Unicode text.
  if (!::platform::decodeUTF8(name) || !::platform::decodeUTF8(platformName)) return std::nullopt;
  return PairingInvitation(std::move(keys), std::move(*token), std::move(*url), std::move(name),
                           std::move(platformName));
}

// Unparsable text and a URL that is no pairing link give the same empty result.
std::optional<PairingInvitation> PairingInvitation::fromText(std::string_view text) {
  const auto link = ::platform::Url::parse(::platform::trimWhiteSpace(text));
  if (!link) return std::nullopt;
  return fromLink(*link);
}

}  // namespace tunnel
