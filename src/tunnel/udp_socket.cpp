#include "tunnel/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>

#include <cerrno>
#include <cstring>

#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

std::string systemError(int error) { return std::strerror(error); }

SocketAddress fromEndpoint(const boost::asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return SocketAddress::ipv4(address.to_v4().to_bytes(), endpoint.port());
  return SocketAddress(address.to_v6().to_bytes(), endpoint.port());
}

}  // namespace

std::shared_ptr<UDPSocket> UDPSocket::open(std::uint16_t port, platform::Strand strand, OnReceive onReceive) {
  const int descriptor = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (descriptor < 0) throw TunnelError::socket("socket: " + systemError(errno));
  // Option failures are accepted: a smaller buffer granted by the system still works.
  const int off = 0;
  ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const int size = kBufferSize;
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);

  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_any;
  local.sin6_port = htons(port);
  if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const std::string text = systemError(errno);
    ::close(descriptor);
    throw TunnelError::socket("bind: " + text);
  }
  sockaddr_in6 bound{};
  socklen_t length = sizeof bound;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length);

  auto socket = std::make_shared<UDPSocket>(Token{}, descriptor, ntohs(bound.sin6_port), std::move(strand),
                                            std::move(onReceive));
  socket->receiveNext();
  return socket;
}

UDPSocket::UDPSocket(Token, int descriptor, std::uint16_t port, platform::Strand strand, OnReceive onReceive)
    : strand_(std::move(strand)), socket_(strand_), port_(port), onReceive_(std::move(onReceive)) {
  boost::system::error_code error;
  socket_.assign(boost::asio::ip::udp::v6(), descriptor, error);
  if (error) {
    ::close(descriptor);
    throw TunnelError::socket("socket: " + error.message());
  }
}

UDPSocket::~UDPSocket() = default;

bool UDPSocket::send(platform::ByteView payload, const SocketAddress& to) {
  if (closed_) return false;
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(to.port);
  std::memcpy(&target.sin6_addr, to.bytes.data(), 16);
  const ssize_t sent = ::sendto(socket_.native_handle(), payload.data(), payload.size(), 0,
                                reinterpret_cast<const sockaddr*>(&target), sizeof target);
  return sent >= 0 && static_cast<std::size_t>(sent) == payload.size();
}

void UDPSocket::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void UDPSocket::receiveNext() {
  // The speculative read of async_receive_from also picks up datagrams that were queued
  // before it was started; a bare readiness wait would not fire again for them.
  socket_.async_receive_from(
      boost::asio::buffer(buffer_), sender_,
      boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& error,
                                                                      std::size_t size) { self->received(error, size); }));
}

void UDPSocket::received(const boost::system::error_code& error, std::size_t size) {
  if (closed_ || error == boost::asio::error::operation_aborted) return;
  if (!error && size > 0) {
    onReceive_(platform::Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size)),
               fromEndpoint(sender_));
    drain();
  }
  if (!closed_) receiveNext();
}

// Reads what else is queued without a round through the reactor. Ends at the first result
// under 1 byte: nothing more queued, an error, or an empty datagram (never delivered; the
// next receive picks up what follows it). It also ends after a batch: a sender that keeps
// the queue full would otherwise hold the strand for good, and every other piece of work
// on it (timers, reads and writes of the owner) would wait behind the flood. The next
// receive's completion is queued behind that work.
void UDPSocket::drain() {
  for (int batch = 1; batch < kDrainBatch && !closed_; ++batch) {
    sockaddr_storage from{};
    socklen_t length = 128;
    const ssize_t size = ::recvfrom(socket_.native_handle(), buffer_.data(), buffer_.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &length);
    if (size < 1) return;
    const auto sender = SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&from));
    if (!sender) continue;
    onReceive_(platform::Bytes(buffer_.begin(), buffer_.begin() + size), *sender);
  }
}

}  // namespace tunnel
