// The request operations of a connected signaling client. Every waiter is registered under
// the client's mutex before its envelope goes out, so no reply can arrive before it, and
// whoever completes a waiter first removes it from its map: each completes exactly once.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/cancellation.h"
#include "platform/uuid.h"
#include "tunnel/signaling/pairing_code_error.h"
#include "tunnel/signaling/signaling_client.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {

namespace asio = boost::asio;

// The message is signed before anything is registered, so one that cannot be encoded throws and
// leaves no offline waiter behind. The coroutine ends once the envelope has been sent; it does not
// wait for the offline notice.
asio::awaitable<void> SignalingClient::send(TunnelMessage message, std::function<void()> onOffline) {
  const SignedBody body = message.signedBy(identity_);
  if (onOffline) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      // A second send with the same message id replaces the first callback and gets a higher
      // generation. If id X is sent at 0 s (generation 1) and again at 4 s (generation 2), the
      // timer at 10 s finds generation 2 and leaves it, and the timer at 14 s removes it.
      generation = ++offlineGeneration_;
      offlineWaiters_[message.id] = OfflineWaiter{generation, std::move(onOffline)};
    }
    // Only this registration expires here: a later one under the same id has its own time.
    sleepThen(kOfflineNoticeLifetime, [this, id = message.id, generation] {
      std::lock_guard lock(mutex_);
      const auto found = offlineWaiters_.find(id);
      if (found != offlineWaiters_.end() && found->second.generation == generation) offlineWaiters_.erase(found);
    });
  }
  Envelope envelope;
  envelope.type = "send";
  envelope.to = message.to;
  // The reference is the message id, the same key the offline waiter is stored under.
  envelope.ref = message.id;
  envelope.body = body;
  co_await sendEnvelope(envelope);
}

// The caller waits only on the one-shot, while a detached task on the strand sends the envelope
// and starts the timeout. A reply, a failed send and the timeout all compete for the waiter under
// `ref`, and the first to take it decides the result.
asio::awaitable<RelayTicket> SignalingClient::requestRelay() {
  const std::string ref = platform::randomUUID();
  auto [waiter, resolver] = platform::makeOneShot<RelayTicket>();
  {
    std::lock_guard lock(mutex_);
    relayWaiters_.emplace(ref, std::move(resolver));
  }
  auto self = shared_from_this();
  auto task = [self, ref]() -> asio::awaitable<void> {
    Envelope envelope;
    envelope.type = "relay";
    envelope.ref = ref;
    try {
      co_await self->sendEnvelope(envelope);
    } catch (...) {
      if (auto failed = self->takeRelayWaiter(ref)) failed->fail(std::current_exception());
    }
    // The timer starts after the send has finished, so a slow send does not use up the 5 s. After
    // a failed send the waiter is already gone and the timer finds nothing to fail.
    self->sleepThen(kRelayTimeout, [client = self.get(), ref] {
      if (auto late = client->takeRelayWaiter(ref)) late->fail(TunnelError::timedOut());
    });
  };
  // The callable itself is handed over, not the coroutine it returns: co_spawn keeps the callable
  // alive while the coroutine runs, and the coroutine reads `self` and `ref` from its captures.
  asio::co_spawn(strand_, std::move(task), asio::detached);
  co_return co_await waiter.wait();
}

// Sends `envelope` under a fresh reference, overwriting any it had, and returns the reply matched
// to it. Unlike a relay request, this one also lets the caller's cancellation complete the waiter.
asio::awaitable<Envelope> SignalingClient::pairingRequest(Envelope envelope) {
  const std::string ref = platform::randomUUID();
  envelope.ref = ref;
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto [waiter, resolver] = platform::makeOneShot<Envelope>();
  {
    std::lock_guard lock(mutex_);
    // A caller that is already cancelled, or a client that is already closed, is turned away
    // before a waiter exists and before anything is sent.
    if (cancellation.cancelled() != asio::cancellation_type::none) throw platform::cancellationError();
    if (closed_) throw TunnelError::closed();
    pairingWaiters_.emplace(ref, std::move(resolver));
  }

  auto slot = cancellation.slot();
  if (slot.is_connected()) {
    // The handler holds the client weakly, so a connected slot does not prolong its life. If a
    // reply or timeout has already taken the waiter, a late cancellation does nothing.
    slot.assign([weak = weak_from_this(), ref](asio::cancellation_type) {
      if (auto self = weak.lock()) {
        if (auto cancelled = self->takePairingWaiter(ref)) cancelled->fail(platform::cancellationError());
      }
    });
  }

  auto self = shared_from_this();
  auto task = [self, ref, envelope = std::move(envelope)]() -> asio::awaitable<void> {
    try {
      co_await self->sendEnvelope(envelope);
    } catch (...) {
      if (auto failed = self->takePairingWaiter(ref)) failed->fail(std::current_exception());
      // The waiter has been completed with the send's error, so no timeout is started.
      co_return;
    }
    self->sleepThen(kPairingTimeout, [client = self.get(), ref] {
      if (auto late = client->takePairingWaiter(ref)) late->fail(PairingCodeError::unavailable());
    });
  };
  asio::co_spawn(strand_, std::move(task), asio::detached);

  try {
    auto reply = co_await waiter.wait();
    // The handler is removed on both ways out, so that it does not stay in the caller's slot after
    // this request is over.
    if (slot.is_connected()) slot.clear();
    co_return reply;
  } catch (...) {
    if (slot.is_connected()) slot.clear();
    throw;
  }
}

asio::awaitable<PairingCode> SignalingClient::registerPairingCode(PairingInvitation invitation) {
  Envelope request;
  request.type = "pair-register";
  request.invitation = invitation.link().text();
  const Envelope reply = co_await pairingRequest(std::move(request));
  if (reply.code) {
    if (auto code = PairingCode::parse(*reply.code)) co_return *code;
  }
  // Reached when the reply has no code or one that does not parse. Errors thrown by the exchange
  // itself, such as a closed client or a cancellation, pass through unchanged.
  throw PairingCodeError::unavailable();
}

asio::awaitable<PairingInvitation> SignalingClient::lookupPairingCode(PairingCode code) {
  Envelope request;
  request.type = "pair-lookup";
  request.code = code.digits();
  const Envelope reply = co_await pairingRequest(std::move(request));
  // The server reports rate limiting in the code field, so that is checked before the invitation.
  // A reply without a code compares unequal and goes on.
  if (reply.code == "rate-limited") throw PairingCodeError::rateLimited();
  if (reply.invitation) {
    if (auto found = PairingInvitation::fromText(*reply.invitation)) {
      // The code was looked up here, so this is where the inviting device is reachable,
      // whatever server its link names.
      found->signalingURL = url_;
      co_return *found;
    }
  }
  throw PairingCodeError::invalidOrExpired();
}

asio::awaitable<void> SignalingClient::revokePairingCode(PairingInvitation invitation) {
  Envelope request;
  request.type = "pair-revoke";
  request.invitation = invitation.link().text();
  // No reference is set and no waiter registered, so success means only that the envelope was
  // sent.
  co_await sendEnvelope(request);
}

}  // namespace tunnel
