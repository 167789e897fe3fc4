/*
 * Carries each stream call to the endpoint's strand together with the session index, and brings
 * the answer back through a one-shot resolver. close and cancel post their work and return without
 * an answer, while ended adds its own handling of task cancellation. The work captures the
 * endpoint and the index rather than this object, so work already posted does not depend on the
 * connection staying alive.
 */
#include "tunnel/tunnel_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/cancellation.h"
#include "platform/one_shot.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

// The error for a wait whose resolver goes away unanswered.
std::exception_ptr closedError() { return std::make_exception_ptr(TunnelError::closed()); }

}  // namespace

// The route text and the relay flag are taken once from `path`; they stay as they are when the
// session later moves to another path.
TunnelConnection::TunnelConnection(std::shared_ptr<TunnelEndpoint> endpoint, std::uint32_t index, const Path& path,
                                   platform::Bytes peerKey)
    : endpoint_(std::move(endpoint)),
      index_(index),
      initialRoute_(path.description()),
      isRelayed_(path.isRelay()),
      peerKey_(std::move(peerKey)) {}

TunnelConnection::~TunnelConnection() = default;

boost::asio::awaitable<platform::Bytes> TunnelConnection::read(std::size_t maxLength) {
  // The stream hands out at least one byte per read.
  const std::size_t maximum = maxLength < 1 ? 1 : maxLength;
  // The resolver is moved on to the endpoint, which can keep it until bytes arrive; delivery() and
  // statistics() answer on the spot instead.
  auto work = [endpoint = endpoint_, index = index_, maximum](platform::OneShotResolver<platform::Bytes>& resolver) {
    endpoint->read(index, maximum, std::move(resolver));
  };
  co_return co_await platform::callOn<platform::Bytes>(endpoint_->strand(), std::move(work), closedError());
}

boost::asio::awaitable<void> TunnelConnection::write(platform::Bytes data) {
  if (data.empty()) co_return;
  // The lambda is mutable so that the bytes can be moved on to the endpoint instead of copied.
  auto work = [endpoint = endpoint_, index = index_,
               data = std::move(data)](platform::OneShotResolver<void>& resolver) mutable {
    endpoint->write(index, std::move(data), std::move(resolver));
  };
  co_await platform::callOn<void>(endpoint_->strand(), std::move(work), closedError());
}

void TunnelConnection::close() {
  // post never runs the work inside this call, even when the caller is already on the strand.
  boost::asio::post(endpoint_->strand(), [endpoint = endpoint_, index = index_] { endpoint->finish(index); });
}

void TunnelConnection::cancel() {
  boost::asio::post(endpoint_->strand(), [endpoint = endpoint_, index = index_] { endpoint->cancel(index); });
}

boost::asio::awaitable<std::optional<rfb::ByteStream::Delivery>> TunnelConnection::delivery() {
  auto work = [endpoint = endpoint_, index = index_](platform::OneShotResolver<std::optional<Delivery>>& resolver) {
    resolver.resolve(endpoint->delivery(index));
  };
  co_return co_await platform::callOn<std::optional<Delivery>>(endpoint_->strand(), std::move(work), closedError());
}

boost::asio::awaitable<void> TunnelConnection::ended() {
  auto made = platform::makeOneShot<void>(closedError());
  auto& wait = made.first;
  // Both the cancellation handler and the endpoint get a copy, and the first to answer decides how
  // the wait ends.
  const auto watcher = made.second;
  // The endpoint keeps its copy of the watcher until the end, which then finds it answered.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    // Cancellation answers the wait directly, without waiting for a turn on the strand.
    slot.assign([watcher](boost::asio::cancellation_type) { watcher.fail(platform::cancellationError()); });
  }
  boost::asio::post(endpoint_->strand(),
                    [endpoint = endpoint_, index = index_, watcher] { endpoint->watchEnd(index, watcher); });
  try {
    co_await wait.wait();
  } catch (...) {
    // The slot belongs to the awaiting task and outlives this wait, so the handler is removed on
    // both ways out.
    if (slot.is_connected()) slot.clear();
    throw;
  }
  if (slot.is_connected()) slot.clear();
}

boost::asio::awaitable<std::optional<TunnelStatistics>> TunnelConnection::statistics() {
  auto work = [endpoint = endpoint_, index = index_](platform::OneShotResolver<std::optional<TunnelStatistics>>& resolver) {
    resolver.resolve(endpoint->statistics(index));
  };
  co_return co_await platform::callOn<std::optional<TunnelStatistics>>(endpoint_->strand(), std::move(work),
                                                                      closedError());
}

}  // namespace tunnel
