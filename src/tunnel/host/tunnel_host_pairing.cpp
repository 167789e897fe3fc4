// Pairing by invitation. The host holds at most one invitation; its token is good for one
// pairing, and only while the invitation has not expired. It is used up once the owner has
// stored the paired device, not before: a pairing the owner cannot keep leaves the
// invitation as it was. A pairing code is registered for the current invitation only and
// withdrawn at the server whenever that invitation is replaced, cancelled or used.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base64.h"
#include "platform/cancellation.h"
#include "platform/date.h"
#include "platform/random.h"
#include "tunnel/host/constant_time_equal.h"
#include "tunnel/host/tunnel_host.h"
#include "tunnel/signaling/pairing_code_error.h"

namespace tunnel {

namespace asio = boost::asio;

PairingInvitation TunnelHost::newInvitation(double lifetime) {
  PairingInvitation invitation(identity_.publicKeys(), platform::randomBytes(PairingInvitation::kTokenSize),
                               signalingURL_, name_, platform_);
  auto change = changeInvitation(CurrentInvitation{invitation, wallClock_() + lifetime});
  // Withdrawn whether or not the previous one had expired: its code may still be listed.
  revokeCode(std::move(change.previous), std::move(change.client));
  return invitation;
}

void TunnelHost::cancelInvitation() {
  auto change = changeInvitation(std::nullopt);
  revokeCode(std::move(change.previous), std::move(change.client));
}

asio::awaitable<PairingCode> TunnelHost::publishPairingCode(PairingInvitation invitation) {
  auto client = clientFor(invitation);
  if (!client) throw PairingCodeError::unavailable();
  const PairingCode code = co_await client->registerPairingCode(invitation);

  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (clientFor(invitation) == client && !cancelled) co_return code;
  // Meanwhile the invitation was replaced, cancelled, used or expired, the host logged in
  // anew, or the caller gave up: nobody will show this code, so nobody may use it.
  try {
    co_await client->revokePairingCode(invitation);
  } catch (...) {
  }
  throw platform::cancellationError();
}

TunnelHost::InvitationChange TunnelHost::changeInvitation(std::optional<CurrentInvitation> next) {
  std::lock_guard lock(mutex_);
  InvitationChange change;
  if (invitation_) change.previous = std::move(invitation_->value);
  change.client = signaling_;
  invitation_ = std::move(next);
  return change;
}

std::shared_ptr<SignalingClient> TunnelHost::clientFor(const PairingInvitation& invitation) {
  const double now = wallClock_();
  std::lock_guard lock(mutex_);
  if (!invitation_ || !(invitation_->value == invitation) || !(invitation_->expires > now)) return nullptr;
  return signaling_;
}

void TunnelHost::revokeCode(std::optional<PairingInvitation> invitation, std::shared_ptr<SignalingClient> client) {
  if (!invitation || !client) return;
  asio::co_spawn(
      asio::make_strand(context_),
      [client = std::move(client), invitation = std::move(*invitation)]() -> asio::awaitable<void> {
        try {
          co_await client->revokePairingCode(invitation);
        } catch (...) {
        }
      },
      asio::detached);
}

bool TunnelHost::settleClaim(const PairingInvitation& invitation, bool kept) {
  std::lock_guard lock(mutex_);
  if (!invitation_ || !invitation_->claimed || !(invitation_->value == invitation)) return false;
  if (kept) {
    invitation_.reset();
  } else {
    invitation_->claimed = false;
  }
  return true;
}

void TunnelHost::handlePair(const TunnelMessage& request, const PeerKeys& keys,
                            const std::shared_ptr<SignalingClient>& client) {
  const double now = wallClock_();
  std::optional<PairingInvitation> claimed;
  {
    // The check and the claim of the token under one hold, so that two requests with the
    // right token cannot both pair.
    std::lock_guard lock(mutex_);
    if (invitation_ && !invitation_->claimed && invitation_->expires > now && request.token) {
      const auto token = platform::base64URLDecode(*request.token);
      if (token && constantTimeEqual(*token, invitation_->value.token)) {
        invitation_->claimed = true;
        claimed = invitation_->value;
      }
    }
  }

  if (!claimed) {
    auto reply = replyTo(request, TunnelMessage::Kind::refused);
    reply.reason = "invalid-invitation";
    sendReply(client, std::move(reply));
    return;
  }

  const PairedDevice device(keys, request.name.value_or(kDefaultPairedName), std::nullopt,
                            platform::Date::fromSecondsSince1970(now));
  bool kept = true;
  if (onPaired_) {
    // One that throws has not stored the device either, and must not leave the token
    // claimed for good.
    try {
      kept = onPaired_(device);
    } catch (const std::exception&) {
      kept = false;
    }
  }
  const bool stillCurrent = settleClaim(*claimed, kept);
  if (!kept) {
    // A controller told "paired" would take the pairing for done and find itself unknown
    // after the owner's next start; refused, it can try again with the same invitation.
    auto reply = replyTo(request, TunnelMessage::Kind::refused);
    reply.reason = kPairingNotSaved;
    log("Refused " + device.name + ": " + kPairingNotSaved);
    sendReply(client, std::move(reply));
    return;
  }
  // One replaced or cancelled meanwhile had its code withdrawn then.
  if (stillCurrent) revokeCode(std::move(claimed), client);
  auto reply = replyTo(request, TunnelMessage::Kind::paired);
  reply.name = name_;
  reply.platform = platform_;
  log("Paired " + device.name);
  sendReply(client, std::move(reply));
}

}  // namespace tunnel
