// The intake of the messages controllers send through the signaling server. Every check
// that fails drops the message without a word: no reply, log line or status, so that a
// stranger learns nothing by probing. The checks run in a fixed order, cheapest and least
// trusting first, and only a message that passes all the others reaches the replay guard,
// so that a forged copy cannot use up the id of the real message. Strangers' requests to
// pair are counted per sender before their signature is checked.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <cmath>

#include "platform/clocks.h"
#include "tunnel/host/tunnel_host.h"

namespace tunnel {

namespace asio = boost::asio;

void TunnelHost::handle(const SignalingClient::Incoming& incoming, const std::shared_ptr<SignalingClient>& client) {
  const std::string own = identity_.deviceID();

  std::optional<PeerKeys> senderKeys;
  if (const auto device = pairedDevice(incoming.from)) senderKeys = device->keys;
  if (!senderKeys) {
    // A stranger may only ask to pair, with keys that name the sender; they are trusted
    // only once the signature verifies with them.
    const auto peeked = TunnelMessage::peek(incoming.body);
    if (!peeked || peeked->kind != TunnelMessage::Kind::pair || !peeked->keys || !peeked->keys->isWellFormed() ||
        peeked->keys->deviceID() != incoming.from) {
      return;
    }
    // Before the signature, which is what a flood of requests would make the host spend.
    if (!allowPairing(incoming.from)) return;
    senderKeys = *peeked->keys;
  }

  const auto message = TunnelMessage::verified(incoming.body, *senderKeys);
  if (!message) return;
  if (message->from != incoming.from) return;
  if (message->to != own) return;
  // Written so that a time that is not a number fails too.
  if (!(std::fabs(message->time - wallClock_()) < kFreshness)) return;
  if (!isFresh(message->id)) return;

  switch (message->kind) {
    case TunnelMessage::Kind::offer: {
      if (!pairedDevice(message->from)) return;
      // An offer waits for its owner's approval in a task of its own, so that the receive
      // loop goes on meanwhile.
      asio::co_spawn(
          asio::make_strand(context_),
          [self = shared_from_this(), offer = *message, client]() -> asio::awaitable<void> {
            co_await self->handleOffer(offer, client);
          },
          asio::detached);
      return;
    }
    case TunnelMessage::Kind::pair:
      handlePair(*message, *senderKeys, client);
      return;
    case TunnelMessage::Kind::paired:
    case TunnelMessage::Kind::waiting:
    case TunnelMessage::Kind::answer:
    case TunnelMessage::Kind::refused:
      return;
  }
}

bool TunnelHost::isFresh(const std::string& id) {
  const double now = wallClock_();
  std::lock_guard lock(mutex_);
  return seenIDs_.isFresh(id, now);
}

bool TunnelHost::allowPairing(const std::string& sender) {
  const double now = platform::uptime();
  std::lock_guard lock(mutex_);
  return pairingAttempts_.allow(sender, now);
}

std::optional<PairedDevice> TunnelHost::pairedDevice(const std::string& deviceID) const {
  for (auto& device : pairedDevices_()) {
    if (device.deviceID == deviceID) return std::move(device);
  }
  return std::nullopt;
}

}  // namespace tunnel
