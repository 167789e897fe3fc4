// The endpoint's structure: construction, datagram intake, the responder's handshake,
// data intake with path following, sending along a path, session removal and closing.

#include "tunnel/tunnel_endpoint.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "platform/clocks.h"
#include "platform/little_endian.h"
#include "platform/open_files_limit.h"
#include "platform/random.h"
#include "tunnel/datagram.h"
#include "tunnel/noise_ik.h"
#include "tunnel/stun.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {

std::shared_ptr<TunnelEndpoint> TunnelEndpoint::create(DeviceIdentity identity, std::uint16_t port,
                                                       bool includeLoopback, Authorize authorize,
                                                       OnConnection onConnection, platform::IoContext& context) {
  platform::raiseOpenFilesLimit(kOpenFilesTarget);
  auto endpoint = std::make_shared<TunnelEndpoint>(Token{}, std::move(identity), includeLoopback,
                                                   std::move(authorize), std::move(onConnection), context);
  // The endpoint owns the socket and the socket owns these callbacks. Strong references would form
  // a cycle and the endpoint would never be destroyed. This is also why the socket opens after
  // construction: a weak pointer needs the shared one first.
  std::weak_ptr<TunnelEndpoint> weak = endpoint;
  endpoint->socket_ = UDPSocket::open(
      port, endpoint->strand_,
      [weak](platform::ByteView datagram, const SocketAddress& sender) {
        if (auto self = weak.lock()) self->handle(datagram, sender);
      },
      [weak] {
        if (auto self = weak.lock()) self->endBatch();
      });
  endpoint->localPort_ = endpoint->socket_->port();
  // The socket can deliver on the strand before the two assignments above are done. handle() drops
  // datagrams until it reads this flag, and the release and acquire pair makes socket_ and
  // localPort_ visible to it.
  endpoint->ready_.store(true, std::memory_order_release);
  return endpoint;
}

// Without an authorize callback every initiator is refused, so leaving it out never opens the
// endpoint to unknown peers.
TunnelEndpoint::TunnelEndpoint(Token, DeviceIdentity identity, bool includeLoopback, Authorize authorize,
                               OnConnection onConnection, platform::IoContext& context)
    : identity_(std::move(identity)),
      strand_(boost::asio::make_strand(context)),
      includeLoopback_(includeLoopback),
      authorize_(authorize ? std::move(authorize) : Authorize([](platform::ByteView) { return false; })),
      onConnection_(std::move(onConnection)) {}

TunnelEndpoint::~TunnelEndpoint() {
  // The last reference may go on any thread, while a socket's receive handler or a timer
  // completion runs on the strand: the sockets and timers are closed there. Waiters that
  // are still pending fail with "closed" as their resolvers go.
  auto closedError = std::make_exception_ptr(TunnelError::closed());
  for (auto& [index, session] : sessions_) failWaiters(*session, closedError);
  auto dials = dials_.release();
  for (auto& [id, dial] : dials) dial->continuation.fail(closedError);
  for (auto& [id, waiter] : stunWaiters_) waiter.fail(closedError);
  // The handler runs when this object no longer exists, so it captures the moved members and never
  // `this`.
  boost::asio::post(strand_, [socket = std::move(socket_), spares = spareSockets_.release(),
                              sessions = std::move(sessions_), dials = std::move(dials),
                              punches = std::move(punches_)]() mutable {
    if (socket) socket->close();
    for (auto& [index, spare] : spares) spare->close();
    sessions.clear();
    dials.clear();
    punches.clear();
  });
}

void TunnelEndpoint::setLog(Log log) {
  auto sink = log ? std::make_shared<Log>(std::move(log)) : nullptr;
  std::lock_guard lock(logMutex_);
  log_ = std::move(sink);
}

std::shared_ptr<TunnelEndpoint::Log> TunnelEndpoint::logSink() const {
  std::lock_guard lock(logMutex_);
  return log_;
}

void TunnelEndpoint::log(const std::string& line) const {
  // The sink runs without the mutex held, so it may call setLog itself, and the shared reference
  // keeps it alive if it is replaced meanwhile.
  if (auto sink = logSink()) (*sink)(line);
}

std::vector<Candidate> TunnelEndpoint::hostCandidates() const { return Candidate::host(localPort_, includeLoopback_); }

void TunnelEndpoint::close() {
  // The captured reference keeps the endpoint alive until the closing has run, even if the caller
  // lets go right after this call.
  boost::asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
}

boost::asio::awaitable<TunnelEndpoint::Counts> TunnelEndpoint::counts() {
  // All the sizes are read in one piece of work on the strand, so they belong to the same moment.
  auto work = [self = shared_from_this()](platform::OneShotResolver<Counts>& resolver) {
    resolver.resolve(Counts{self->sessions_.size(), self->dials_.size(), self->dials_.roundCount(),
                            self->spareSockets_.size(), self->handshakeTimes_.size(), self->punches_.size(),
                            self->stunWaiters_.size(), self->closed_});
  };
  co_return co_await platform::callOn<Counts>(strand_, std::move(work));
}

void TunnelEndpoint::handle(platform::ByteView datagram, const SocketAddress& sender) {
  if (!ready_.load(std::memory_order_acquire) || closed_ || datagram.empty()) return;
  // From here until endBatch(), queue() only collects datagrams.
  batching_ = true;
  const double loss = simulatedLoss_.load(std::memory_order_relaxed);
  // The random number is scaled to [0, 1): a loss of 0.25 drops values below 1073741824, and a
  // loss of 1 drops everything.
  if (loss > 0 && static_cast<double>(platform::randomU32()) / 4294967296.0 < loss) return;

  const auto recognised = recognise(datagram);
  switch (recognised.kind) {
    case Recognised::Kind::dropped:
      return;
    case Recognised::Kind::stun: {
      const auto response = STUN::parseResponse(datagram);
      if (!response) return;
      const platform::Bytes transaction(response->transaction.begin(), response->transaction.end());
      auto waiter = stunWaiters_.find(transaction);
      if (waiter == stunWaiters_.end()) return;
      // The waiter leaves the map before it is answered, so a repeated response finds nobody and
      // is ignored.
      auto resolver = std::move(waiter->second);
      stunWaiters_.erase(waiter);
      resolver.resolve(response->address);
      return;
    }
    default:
      break;
  }
  // Direct and relayed datagrams are handled alike from here on; only the path that answers will
  // take differs.
  if (!recognised.relay) {
    dispatch(recognised, Path::direct(sender));
    return;
  }
  // The path's role is this side's own, the opposite of the sender's.
  const std::uint8_t role = recognised.relay->role == 0 ? 1 : 0;
  const auto& session = recognised.relay->session;
  dispatch(recognised, Path::relay(sender, platform::Bytes(session.begin(), session.end()), role));
}

// Probes only open the way, and were dropped by recognise() with everything else that is
// nobody's.
void TunnelEndpoint::dispatch(const Recognised& recognised, const Path& via) {
  switch (recognised.kind) {
    case Recognised::Kind::handshakeInit:
      if (const auto init = readHandshakeInit(recognised.datagram)) handleInit(*init, via);
      return;
    case Recognised::Kind::handshakeReply:
      if (const auto reply = readHandshakeReply(recognised.datagram)) handleReply(*reply, via);
      return;
    case Recognised::Kind::data:
      if (const auto data = readData(recognised.datagram)) handleData(*data, via);
      return;
    case Recognised::Kind::dropped:
    case Recognised::Kind::stun:
      return;
  }
}

void TunnelEndpoint::handleInit(const HandshakeInit& init, const Path& via) {
  // The budget is charged before any key agreement, so a flood of initiations costs little more
  // than this check.
  if (!initBudget_.admit(platform::uptime())) return;
  std::uint64_t accepted = 0;
  NoiseIK::ResponderResult result;
  try {
    // respond() calls this with the initiator's key and payload, and throwing is how it refuses.
    // Authorization comes first, so the timestamp of an unknown key is never looked at. The
    // timestamp leaves through `accepted`.
    const NoiseIK::Accept accept = [&](platform::ByteView initiatorStatic, platform::ByteView payload) {
      if (!authorize_(initiatorStatic)) throw TunnelError::notPaired();
      const auto timestamp = Wire::u64(payload, 0);
      if (!timestamp || !handshakeTimes_.isFresh(initiatorStatic, *timestamp)) throw TunnelError::handshakeFailed();
      accepted = *timestamp;
    };
    result = NoiseIK::respond(identity_.agreement(), init.message, {}, accept);
  } catch (...) {
    return;  // refusals are never answered, logged or reported
  }
  // Recorded only once the whole handshake has succeeded, so an initiation that fails does not use
  // up its timestamp.
  handshakeTimes_.accept(result.initiatorStatic, accepted);

  // The owner is not told of the session yet. handleData does that at the first packet that opens,
  // which shows that the peer holds the session keys.
  const std::uint32_t index = newIndex();
  const double now = platform::uptime();
  ReliableStream stream(ReliableStream::endpointConfiguration(), now);
  auto session = std::make_unique<Session>(index, init.initiatorIndex, result.keys, via, std::move(stream),
                                           result.initiatorStatic, false, platform::uptime());
  auto& stored = *sessions_.emplace(index, std::move(session)).first->second;
  send(Wire::handshakeReply(index, init.initiatorIndex, result.reply), via);
  schedule(stored);
}

void TunnelEndpoint::handleData(const DataDatagram& data, const Path& via) {
  const auto found = sessions_.find(data.receiverIndex);
  if (found == sessions_.end()) return;
  Session& session = *found->second;
  // A packet that fails any check changes nothing, not even the path.
  if (!session.cipher.openInto(data, plaintext_)) return;

  // The path follows the packet that opened last, so a peer whose address changes is answered at
  // the new one without another handshake. The acknowledgements flushed below already take it.
  if (via != session.path) {
    log("Path " + session.path.description() + " -> " + via.description());
    session.path = via;
  }
  session.heardFromPeer = true;
  if (!session.confirmed) {
    // Set before the callback, so a session is announced only once.
    session.confirmed = true;
    log("Accepted " + session.path.description());
    // Runs on the strand inside the handling of this packet, so a slow callback holds up the other
    // sessions too.
    if (onConnection_) onConnection_(makeConnection(session));
  }
  // plaintext_ is shared by the sessions, and its bytes last only until the next packet is opened.
  // The stream takes them in first, so that flush and the waiters work on its new state.
  session.stream.receive(plaintext_, platform::uptime());
  flush(session);
  serviceWaiters(session);
}

// Hands `packet` to `deliver` with the socket and address that `via` leaves by, wrapped for
// the relay on a relay path; nothing when that socket is gone.
template <typename Deliver>
void TunnelEndpoint::along(const Path& via, platform::ByteView packet, Deliver deliver) {
  // The path alone picks the socket: direct and relay paths leave by the main one, a spare path by
  // the spare with its index.
  if (const auto* direct = via.asDirect()) {
    if (socket_) deliver(*socket_, packet, direct->address);
  } else if (const auto* spare = via.asSpare()) {
    if (auto* socket = spareSockets_.find(spare->index)) deliver(*socket, packet, spare->socket);
  } else if (const auto* relay = via.asRelay()) {
    // The wrapped packet is a temporary, so `deliver` must be done with the bytes when it returns.
    if (socket_) deliver(*socket_, Wire::relayed(packet, relay->session, relay->role), relay->server);
  }
}

void TunnelEndpoint::queue(platform::ByteView packet, const Path& via) {
  along(via, packet, [this](UDPSocket& socket, platform::ByteView datagram, const SocketAddress& to) {
    socket.queue(datagram, to);
    // Remembers that a spare socket has something waiting, so that sendQueued() can leave the
    // spares alone otherwise.
    if (&socket != socket_.get()) spareQueued_ = true;
  });
  // Outside a batch, as when a timer or a write produced the packet, no endBatch() follows to send
  // it.
  if (!batching_) sendQueued();
}

// The datagrams that the handling of one batch produced (the acknowledgements of the data
// in it, new data that they let out) leave together, in far fewer system calls.
void TunnelEndpoint::endBatch() {
  batching_ = false;
  sendQueued();
}

void TunnelEndpoint::sendQueued() {
  if (socket_) socket_->sendQueued();
  if (!spareQueued_) return;
  spareQueued_ = false;
  spareSockets_.sendQueued();
}

void TunnelEndpoint::send(platform::ByteView packet, const Path& via) {
  // Goes past the queue, so a handshake reply does not wait for the end of the batch.
  along(via, packet, [](UDPSocket& socket, platform::ByteView datagram, const SocketAddress& to) {
    socket.send(datagram, to);
  });
}

std::uint32_t TunnelEndpoint::newIndex() const {
  for (;;) {
    const std::uint32_t index = platform::randomU32();
    // Sessions and handshake rounds share one number space, so an index must be free in both. Zero
    // is never handed out.
    if (index != 0 && !sessions_.contains(index) && !dials_.hasRound(index)) return index;
  }
}

std::shared_ptr<TunnelConnection> TunnelEndpoint::makeConnection(const Session& session) {
  // The connection holds a strong reference, so the endpoint lives at least as long as any
  // connection made here.
  return std::make_shared<TunnelConnection>(shared_from_this(), session.localIndex, session.path, session.peerKey);
}

void TunnelEndpoint::failWaiters(Session& session, const std::exception_ptr& error) {
  for (auto& reader : session.readers) reader.continuation.fail(error);
  for (auto& writer : session.writers) writer.continuation.fail(error);
  // Emptying the lists means that a second call finds nobody left to fail.
  session.readers.clear();
  session.writers.clear();
}

void TunnelEndpoint::removeSession(std::uint32_t index, const TunnelError& error) {
  const auto found = sessions_.find(index);
  if (found == sessions_.end()) return;
  // The session leaves the map before anyone is told, so whoever looks it up in response finds it
  // gone. The local pointer keeps the object alive for the steps below.
  auto session = std::move(found->second);
  sessions_.erase(found);
  if (session->timer) session->timer->cancel();
  session->timer.reset();
  // Readers and writers receive the caller's reason, such as a time-out, rather than a general
  // failure.
  failWaiters(*session, std::make_exception_ptr(error));
  endWatches(*session);
  // closeNow() sets closed_ before it removes sessions, so its last removal does not start this
  // second way of closing.
  if (closesWhenIdle_.load() && sessions_.empty() && dials_.empty() && !closed_) closeWhenIdle();
}

// STUN queries still waiting end through their own time-outs.
void TunnelEndpoint::closeWhenIdle() {
  closed_ = true;
  cancelPunches();
  // What the batch in hand produced before (the last acknowledgement of a FIN) still goes.
  sendQueued();
  if (socket_) socket_->close();
  // With the pointer empty, along() delivers nothing more by the direct or relay path.
  socket_.reset();
  spareSockets_.closeAll(std::nullopt);
}

void TunnelEndpoint::closeNow() {
  // A second close, or one after closing when idle, does nothing.
  if (closed_) return;
  closed_ = true;
  // removeSession() erases from sessions_, which would invalidate the iterator of a loop over the
  // map itself, so the indices are copied first.
  std::vector<std::uint32_t> indices;
  indices.reserve(sessions_.size());
  for (const auto& [index, session] : sessions_) indices.push_back(index);
  for (const auto index : indices) removeSession(index, TunnelError::closed());
  endDials(TunnelError::closed());
  cancelPunches();
  // The map is emptied before the waiters fail, so nothing they set off can disturb this loop. The
  // clear() is there because a moved-from map is not guaranteed to be empty.
  auto waiters = std::move(stunWaiters_);
  stunWaiters_.clear();
  for (auto& [transaction, waiter] : waiters) waiter.fail(TunnelError::closed());
  // Must come before the close, while there is still a socket to send what is queued.
  sendQueued();
  if (socket_) socket_->close();
  socket_.reset();
  spareSockets_.closeAll(std::nullopt);
}

}  // namespace tunnel
