/*
 * Composes an error's sentence once, at construction, so that what() only returns a pointer into
 * the stored string.
 */
#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

std::string describe(TunnelError::Case kind, const std::string& text) {
  using Case = TunnelError::Case;
  switch (kind) {
    case Case::invalidMessage: return "Invalid message: " + text;
    // replaced() carries the text "replaced" and so reads "Signaling: replaced"; kind() still
    // tells it apart.
    case Case::signaling:
    case Case::replaced: return "Signaling: " + text;
    case Case::serviceUnavailable: return "The computer can't provide this service: " + text;
    case Case::socket: return "Socket: " + text;
    case Case::invalidKey: return "Invalid key";
    case Case::handshakeFailed: return "Handshake failed";
    case Case::notPaired: return "The devices are not paired";
    case Case::peerOffline: return "The Mac is not online";
    case Case::unreachable: return "No network path to the Mac";
    case Case::declined: return "The computer declined the connection";
    case Case::timedOut: return "Timed out";
    case Case::closed: return "The tunnel closed";
  }
  return {};
}

}  // namespace

// Members initialize in declaration order, so description_ must stay declared after the other two:
// it reads text_, as the parameter has already been moved from.
TunnelError::TunnelError(Case kind, std::string text)
    : case_(kind), text_(std::move(text)), description_(describe(case_, text_)) {}

}  // namespace tunnel
