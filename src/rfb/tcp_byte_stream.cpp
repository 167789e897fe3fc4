#include "rfb/tcp_byte_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace rfb {
namespace {

using boost::asio::ip::tcp;

boost::asio::awaitable<std::shared_ptr<TCPByteStream>> connectHere(platform::Strand strand, std::string host,
                                                                   std::uint16_t port) {
  boost::system::error_code error;
  tcp::resolver resolver(strand);
  const auto addresses = co_await resolver.async_resolve(host, std::to_string(port),
                                                         boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error) throw std::runtime_error(host + ": " + error.message());
  tcp::socket socket(strand);
  co_await boost::asio::async_connect(socket, addresses, boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error) throw std::runtime_error(error.message());
  // Input events are small and must not wait for more to join them.
  socket.set_option(tcp::no_delay(true), error);
  co_return std::make_shared<TCPByteStream>(strand, std::move(socket));
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<TCPByteStream>> TCPByteStream::connect(platform::Strand strand, std::string host,
                                                                              std::uint16_t port) {
  co_return co_await boost::asio::co_spawn(strand, connectHere(strand, std::move(host), port), boost::asio::use_awaitable);
}

TCPByteStream::TCPByteStream(platform::Strand strand, tcp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)) {}

TCPByteStream::~TCPByteStream() = default;

boost::asio::awaitable<platform::Bytes> TCPByteStream::read(std::size_t maxLength) {
  const auto self = shared_from_this();
  co_return co_await boost::asio::co_spawn(strand_, readHere(maxLength), boost::asio::use_awaitable);
}

boost::asio::awaitable<std::size_t> TCPByteStream::readSome(std::span<std::uint8_t> into) {
  const auto self = shared_from_this();
  if (const auto attempt = tryReceive(into); attempt.done) co_return attempt.count;
  co_return co_await boost::asio::co_spawn(strand_, readSomeHere(into), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> TCPByteStream::write(platform::Bytes data) {
  const auto self = shared_from_this();
  const auto attempt = trySend(data);
  if (attempt.count == data.size()) co_return;
  if (attempt.count > 0) data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(attempt.count));
  co_await boost::asio::co_spawn(strand_, writeHere(std::move(data)), boost::asio::use_awaitable);
}

TCPByteStream::Attempt TCPByteStream::tryReceive(std::span<std::uint8_t> into) {
  std::lock_guard guard(descriptorLock_);
  if (!open_ || into.empty()) return {};
  const auto count = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  if (count >= 0) return {true, static_cast<std::size_t>(count)};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  throw std::runtime_error(std::system_category().message(errno));
}

TCPByteStream::Attempt TCPByteStream::trySend(platform::ByteView data) {
  std::lock_guard guard(descriptorLock_);
  if (!open_ || data.empty()) return {};
  const auto count = ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (count >= 0) return {true, static_cast<std::size_t>(count)};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  throw std::runtime_error(std::system_category().message(errno));
}

void TCPByteStream::close() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->closeHere(); });
}

boost::asio::awaitable<platform::Bytes> TCPByteStream::readHere(std::size_t maxLength) {
  // One buffer for every read (reads never overlap), so that each read costs only a copy
  // of what arrived.
  if (readBuffer_.size() < maxLength) readBuffer_.resize(maxLength);
  boost::system::error_code error;
  const auto count = co_await socket_.async_read_some(boost::asio::buffer(readBuffer_.data(), maxLength),
                                                      boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error == boost::asio::error::eof) co_return platform::Bytes{};
  if (error) throw std::runtime_error(error.message());
  co_return platform::Bytes(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
}

boost::asio::awaitable<std::size_t> TCPByteStream::readSomeHere(std::span<std::uint8_t> into) {
  boost::system::error_code error;
  const auto count = co_await socket_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                      boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error == boost::asio::error::eof) co_return 0;
  if (error) throw std::runtime_error(error.message());
  co_return count;
}

boost::asio::awaitable<void> TCPByteStream::writeHere(platform::Bytes data) {
  boost::system::error_code error;
  co_await boost::asio::async_write(socket_, boost::asio::buffer(data),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error) throw std::runtime_error(error.message());
}

void TCPByteStream::closeHere() {
  std::lock_guard guard(descriptorLock_);
  open_ = false;
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace rfb
