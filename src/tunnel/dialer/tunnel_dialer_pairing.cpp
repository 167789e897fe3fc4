/*
 * Pairs through one request and one reply: pair() builds the request, lets a ReplyWaiter run its
 * sending, and turns the reply into a PairedDevice. The reply arrives in the client's message
 * handler, which delivers it to the waiter; a lost connection or an offline peer fails that same
 * waiter, and whichever comes first ends the wait.
 */
#include <boost/asio/use_awaitable.hpp>

#include "platform/base64.h"
#include "platform/date.h"
#include "platform/uuid.h"
#include "tunnel/dialer/dialer_client.h"
#include "tunnel/dialer/dialer_replies.h"
#include "tunnel/dialer/reply_waiter.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/tunnel_error.h"

namespace tunnel::TunnelDialer {
namespace {

namespace asio = boost::asio;

// The start of the pairing wait: log in, then send the request, each only while the wait
// still runs, as the Mac uses the invitation up when the request reaches it. The reply
// counts only when the invitation's keys sign it and it repeats the request's id; the
// server is trusted with nothing.
asio::awaitable<void> sendPairingRequest(std::shared_ptr<ReplyWaiter> waiter, std::shared_ptr<SignalingClient> client,
                                         TunnelMessage request, PeerKeys macKeys, platform::Clock wallClock) {
  // Captures copies, since this coroutine may finish once the request is sent, before the reply
  // comes.
  SignalingClient::MessageHandler handler = [waiter, request, macKeys, wallClock](SignalingClient::Incoming incoming) {
    auto reply = authenticatedReply(incoming.from, incoming.body, request.to, macKeys, request.from, wallClock());
    if (reply && reply->id == request.id) waiter->deliver(std::move(*reply));
  };
  SignalingClient::CloseHandler onClose = [waiter](std::exception_ptr) {
    waiter->fail(TunnelError::signaling("disconnected"));
  };
  if (!waiter->stillWaiting()) co_return;
  co_await client->connect(std::move(handler), std::move(onClose));
  // Asked again because logging in suspends: with a timeout of 10 s and a login that takes 11 s,
  // the request stays unsent.
  if (!waiter->stillWaiting()) co_return;
  std::function<void()> onOffline = [waiter] { waiter->fail(TunnelError::peerOffline()); };
  co_await client->send(request, std::move(onOffline));
}

}  // namespace

asio::awaitable<PairedDevice> pair(PairingInvitation invitation, DeviceIdentity identity, std::string name,
                                   double timeout, Options options) {
  const auto wallClock = wallClockOf(options);
  const auto client = makeClient(invitation.signalingURL, identity, options);

  TunnelMessage request;
  request.kind = TunnelMessage::Kind::pair;
  request.from = identity.deviceID();
  request.to = invitation.deviceID();
  request.time = wallClock();
  request.id = platform::randomUUID();
  request.token = platform::base64URLEncode(invitation.token);
  request.keys = identity.publicKeys();
  request.name = std::move(name);

  auto waiter = ReplyWaiter::make(wallClock);
  ReplyWaiter::Start start = [client, request, keys = invitation.keys, wallClock](std::shared_ptr<ReplyWaiter> w) {
    return sendPairingRequest(std::move(w), client, request, keys, wallClock);
  };
  std::optional<TunnelMessage> reply;
  // Held rather than thrown on at once, so that the one close() below serves a reply and a failure
  // alike.
  std::exception_ptr failure;
  try {
    reply = co_await waiter->wait(std::move(start), timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  // The wait is over by now, so a close handler that runs here finds nothing left to fail.
  client->close();
  if (failure) std::rethrow_exception(failure);

  if (reply->kind != TunnelMessage::Kind::paired) throw TunnelError::signaling(reply->reason.value_or("refused"));
  // The keys come from the invitation, as the reply's signature was checked against them; name and
  // platform fall back to the invitation's when the reply has none.
  co_return PairedDevice(invitation.keys, reply->name.value_or(invitation.name),
                         reply->platform.value_or(invitation.platform),
                         platform::Date::fromSecondsSince1970(wallClock()));
}

}  // namespace tunnel::TunnelDialer
