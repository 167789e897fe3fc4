#include "tunnel/tunnel_connection.h"

#include <boost/asio/post.hpp>

#include "platform/one_shot.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

std::exception_ptr closedError() { return std::make_exception_ptr(TunnelError::closed()); }

}  // namespace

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
  auto work = [endpoint = endpoint_, index = index_, maximum](platform::OneShotResolver<platform::Bytes>& resolver) {
    endpoint->read(index, maximum, std::move(resolver));
  };
  co_return co_await platform::callOn<platform::Bytes>(endpoint_->strand(), std::move(work), closedError());
}

boost::asio::awaitable<void> TunnelConnection::write(platform::Bytes data) {
  if (data.empty()) co_return;
  auto work = [endpoint = endpoint_, index = index_,
               data = std::move(data)](platform::OneShotResolver<void>& resolver) mutable {
    endpoint->write(index, std::move(data), std::move(resolver));
  };
  co_await platform::callOn<void>(endpoint_->strand(), std::move(work), closedError());
}

void TunnelConnection::close() {
  boost::asio::post(endpoint_->strand(), [endpoint = endpoint_, index = index_] { endpoint->finish(index); });
}

void TunnelConnection::cancel() {
  boost::asio::post(endpoint_->strand(), [endpoint = endpoint_, index = index_] { endpoint->cancel(index); });
}

boost::asio::awaitable<std::optional<TunnelStatistics>> TunnelConnection::statistics() {
  auto work = [endpoint = endpoint_, index = index_](platform::OneShotResolver<std::optional<TunnelStatistics>>& resolver) {
    resolver.resolve(endpoint->statistics(index));
  };
  co_return co_await platform::callOn<std::optional<TunnelStatistics>>(endpoint_->strand(), std::move(work),
                                                                      closedError());
}

}  // namespace tunnel
