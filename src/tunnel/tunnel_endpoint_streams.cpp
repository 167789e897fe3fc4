// The endpoint's side of each session's stream: the one timer per session, sending what
// the stream produced, and the queues of pending reads and writes.

#include <boost/asio/error.hpp>

#include <algorithm>
#include <vector>

#include "platform/clocks.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {

namespace {

// When the session of an orderly close may go: not before kRemovalAfterClose, and not
// while the peer still has to acknowledge data or the FIN, which the stream resends by its
// own rules until they arrive or it times out. A peer that keeps its window shut makes no
// progress without the stream timing out, so that case ends after the idle time-out.
double removalDue(const TunnelSession& session) {
  const auto& stream = session.stream;
  const double earliest = *session.removeAt;
  if (stream.finSent() && stream.inflightCount() == 0) return earliest;
  const double closedAt = earliest - TunnelEndpoint::kRemovalAfterClose;
  return std::max(earliest, std::max(closedAt, stream.lastAckProgress()) + stream.configuration().idleTimeout);
}

}  // namespace

void TunnelEndpoint::schedule(Session& session) {
  std::optional<double> deadline = session.stream.nextDeadline();
  const auto earliest = [&deadline](double candidate) {
    deadline = deadline ? std::min(*deadline, candidate) : candidate;
  };
  if (!session.confirmed) {
    earliest(session.created + kUnconfirmedLifetime);
  } else if (!session.heardFromPeer) {
    earliest(session.lastConfirmation + kConfirmationInterval);
  }
  if (session.removeAt) earliest(removalDue(session));

  if (!deadline) {
    if (session.timer) session.timer->cancel();
    session.armedFor.reset();
    return;
  }
  // A timer that fires before the deadline only finds nothing due yet and re-arms, so an
  // earlier one is left alone: re-arming on every packet would cost a reactor round each.
  if (session.armedFor && *session.armedFor <= *deadline) return;

  if (!session.timer) session.timer.emplace(strand_);
  const std::uint64_t generation = ++session.timerGeneration;
  session.armedFor = deadline;
  session.timer->expires_after(platform::seconds(*deadline - platform::uptime()));
  std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
  session.timer->async_wait([weak, index = session.localIndex, generation](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->timerFired(index, generation);
  });
}

void TunnelEndpoint::timerFired(std::uint32_t index, std::uint64_t generation) {
  const auto found = sessions_.find(index);
  if (found == sessions_.end()) return;
  Session& session = *found->second;
  if (generation != session.timerGeneration) return;
  session.armedFor.reset();
  const double now = platform::uptime();

  if (session.confirmed && !session.heardFromPeer && now - session.lastConfirmation >= kConfirmationInterval) {
    // The responder makes its connection only at its first data packet.
    session.stream.ping();
    session.lastConfirmation = now;
  }
  if (!session.confirmed && now - session.created >= kUnconfirmedLifetime) {
    removeSession(index, TunnelError::closed());
    return;
  }
  session.stream.tick(now);
  flush(session);
  serviceWaiters(session);
}

void TunnelEndpoint::flush(Session& session) {
  auto& outbox = session.stream.outbox();
  for (const auto& segment : outbox) {
    try {
      session.cipher.sealInto(segment, session.remoteIndex, sealed_);
      queue(sealed_, session.path);
    } catch (const TunnelError&) {
      // The send counter is exhausted: the segment is not sent.
    }
  }
  outbox.clear();
  schedule(session);
}

bool TunnelEndpoint::serviceWaiters(Session& session) {
  const double now = platform::uptime();
  auto& stream = session.stream;
  while (!session.readers.empty()) {
    auto bytes = stream.read(session.readers.front().maximum, now);
    if (!bytes) break;
    auto reader = std::move(session.readers.front());
    session.readers.pop_front();
    if (!bytes->empty() || !stream.closure()) {
      reader.continuation.resolve(std::move(*bytes));
    } else if (*stream.closure() == ReliableStream::Closure::reset) {
      reader.continuation.fail(TunnelError::closed());
    } else {
      reader.continuation.fail(TunnelError::timedOut());
    }
  }
  const auto limit = static_cast<std::size_t>(stream.configuration().sendBufferLimit);
  while (!session.writers.empty() && !stream.closure() && !stream.finQueued() && stream.pendingBytes() < limit) {
    // Admitted whole, however large: the buffer may exceed its limit by one write.
    auto writer = std::move(session.writers.front());
    session.writers.pop_front();
    stream.write(writer.data, now);
    writer.continuation.resolve();
  }
  flush(session);
  if (stream.closure() || stream.peerFinished()) endWatches(session);
  if (const auto closure = stream.closure()) {
    removeSession(session.localIndex,
                  *closure == ReliableStream::Closure::reset ? TunnelError::closed() : TunnelError::timedOut());
    return false;
  }
  if (session.removeAt && now >= removalDue(session)) {
    removeSession(session.localIndex, TunnelError::closed());
    return false;
  }
  return true;
}

void TunnelEndpoint::read(std::uint32_t index, std::size_t maximum,
                          platform::OneShotResolver<platform::Bytes> continuation) {
  const auto found = sessions_.find(index);
  if (found == sessions_.end()) {
    continuation.fail(TunnelError::closed());
    return;
  }
  found->second->readers.push_back({maximum, std::move(continuation)});
  serviceWaiters(*found->second);
}

void TunnelEndpoint::write(std::uint32_t index, platform::Bytes data, platform::OneShotResolver<void> continuation) {
  const auto found = sessions_.find(index);
  if (found == sessions_.end() || found->second->stream.closure()) {
    continuation.fail(TunnelError::closed());
    return;
  }
  found->second->writers.push_back({std::move(data), std::move(continuation)});
  serviceWaiters(*found->second);
}

void TunnelEndpoint::finish(std::uint32_t index) {
  const auto found = sessions_.find(index);
  if (found == sessions_.end()) return;
  Session& session = *found->second;
  const double now = platform::uptime();
  if (!session.stream.closure() && !session.stream.finQueued()) session.stream.finish(now);
  if (!session.removeAt) session.removeAt = now + kRemovalAfterClose;
  flush(session);
  endWatches(session);
}

void TunnelEndpoint::cancel(std::uint32_t index) {
  const auto found = sessions_.find(index);
  if (found == sessions_.end()) return;
  found->second->stream.reset();
  flush(*found->second);
  removeSession(index, TunnelError::closed());
}

boost::asio::awaitable<void> TunnelEndpoint::cancelSessions() {
  auto work = [self = shared_from_this()](platform::OneShotResolver<void>& resolver) {
    std::vector<std::uint32_t> indices;
    indices.reserve(self->sessions_.size());
    for (const auto& [index, session] : self->sessions_) indices.push_back(index);
    for (const auto index : indices) self->cancel(index);
    // The owner may exit as soon as this returns: no RESET may still wait in a queue.
    self->sendQueued();
    resolver.resolve();
  };
  co_await platform::callOn<void>(strand_, std::move(work));
}

std::optional<TunnelStatistics> TunnelEndpoint::statistics(std::uint32_t index) const {
  const auto found = sessions_.find(index);
  if (found == sessions_.end()) return std::nullopt;
  const auto& stream = found->second->stream;
  return TunnelStatistics{routeOf(found->second->path), stream.smoothedRTT(), stream.dataSegmentsReceived(),
                          stream.gapsFilled()};
}

std::optional<rfb::ByteStream::Delivery> TunnelEndpoint::delivery(std::uint32_t index) const {
  const auto found = sessions_.find(index);
  if (found == sessions_.end()) return std::nullopt;
  const auto& session = *found->second;
  const auto& stream = session.stream;
  // The segments the peer has acknowledged: those sent, less those still in flight.
  return rfb::ByteStream::Delivery{stream.nextSeq() - stream.inflightCount(),
                                   stream.pendingBytes() > 0 || stream.inflightCount() > 0 || !session.writers.empty()};
}

void TunnelEndpoint::watchEnd(std::uint32_t index, platform::OneShotResolver<void> watcher) {
  const auto found = sessions_.find(index);
  if (found == sessions_.end()) {
    watcher.resolve();
    return;
  }
  Session& session = *found->second;
  const auto& stream = session.stream;
  if (stream.closure() || stream.peerFinished() || session.removeAt) {
    watcher.resolve();
    return;
  }
  // A watch that its owner gave up has its answer already; a session watched and let go
  // of over and over keeps no more than the watches under way.
  std::erase_if(session.endWatchers, [](const auto& waiting) { return waiting.done(); });
  session.endWatchers.push_back(std::move(watcher));
}

void TunnelEndpoint::endWatches(Session& session) {
  for (const auto& watcher : std::exchange(session.endWatchers, {})) watcher.resolve();
}

}  // namespace tunnel
