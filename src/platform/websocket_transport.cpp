/*
 * Forwards the reads, writes and teardown of one connection to the layer its variant holds: a bare
 * TCP socket, or a TLS stream that owns that socket. The constructor settles which one, and each
 * operation then asks tls() and takes the plain socket when it returns null.
 */
#include "platform/websocket_transport.h"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

WebSocketTransport::WebSocketTransport(tcp::socket socket, asio::ssl::context* tls)
    : layers_(std::in_place_type<tcp::socket>, std::move(socket)) {
  if (tls) {
    // emplace destroys the held socket before it builds the TLS stream, so the socket must be
    // moved out first.
    tcp::socket bottom = std::move(std::get<tcp::socket>(layers_));
    layers_.emplace<TlsStream>(std::move(bottom), *tls);
  }
}

tcp::socket& WebSocketTransport::socket() {
  if (auto* secure = tls()) return secure->next_layer();
  return std::get<tcp::socket>(layers_);
}

void WebSocketTransport::close() {
  boost::system::error_code ignored;
  // Goes straight to the bottom socket, so under TLS no close_notify is sent.
  socket().close(ignored);
}

void WebSocketTransport::readSome(const BufferList<asio::mutable_buffer>& buffers, TransferHandler handler) {
  if (auto* secure = tls()) {
    secure->async_read_some(buffers, std::move(handler));
  } else {
    std::get<tcp::socket>(layers_).async_read_some(buffers, std::move(handler));
  }
}

void WebSocketTransport::writeSome(const BufferList<asio::const_buffer>& buffers, TransferHandler handler) {
  if (auto* secure = tls()) {
    secure->async_write_some(buffers, std::move(handler));
  } else {
    std::get<tcp::socket>(layers_).async_write_some(buffers, std::move(handler));
  }
}

void WebSocketTransport::teardown(boost::beast::role_type role, TeardownHandler handler) {
  if (auto* secure = tls()) {
    boost::beast::async_teardown(role, *secure, std::move(handler));
  } else {
    boost::beast::websocket::async_teardown(role, std::get<tcp::socket>(layers_), std::move(handler));
  }
}

}  // namespace platform
