#include "tunnel/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>

#include <cerrno>
#include <cstring>

#include "platform/udp_batches.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

namespace udp_batches = platform::udp_batches;
constexpr std::size_t kControlSpace = udp_batches::kControlSpace;

std::string systemError(int error) { return std::strerror(error); }

}  // namespace

std::shared_ptr<UDPSocket> UDPSocket::open(std::uint16_t port, platform::Strand strand, OnReceive onReceive,
                                           OnBatchEnd onBatchEnd) {
  const int descriptor = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (descriptor < 0) throw TunnelError::socket("socket: " + systemError(errno));
  // Option failures are accepted: a smaller buffer granted by the system still works.
  const int off = 0;
  ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const int size = kBufferSize;
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Runs of datagrams from one sender may then arrive as one buffer, cut apart in drain().
  udp_batches::enableReceiveCoalescing(descriptor);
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
                                            std::move(onReceive), std::move(onBatchEnd));
  socket->receiveNext();
  return socket;
}

UDPSocket::UDPSocket(Token, int descriptor, std::uint16_t port, platform::Strand strand, OnReceive onReceive,
                     OnBatchEnd onBatchEnd)
    : strand_(std::move(strand)),
      socket_(strand_),
      port_(port),
      onReceive_(std::move(onReceive)),
      onBatchEnd_(std::move(onBatchEnd)) {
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

void UDPSocket::queue(platform::ByteView payload, const SocketAddress& to) {
  if (closed_ || payload.empty()) return;
  batch_.queue(payload, to);
  if (batch_.size() >= SendBatch::kMaximumQueued) sendQueued();
}

void UDPSocket::sendQueued() {
  if (closed_) {
    batch_.clear();
    return;
  }
  batch_.send(socket_.native_handle());
}

void UDPSocket::close() {
  if (closed_) return;
  closed_ = true;
  batch_.clear();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void UDPSocket::receiveNext() {
  // A peek of one byte, with the speculative read of async_receive_from: it also picks up
  // datagrams that were queued before it was started, where a bare readiness wait would
  // not fire again for them. drain() then reads them for real, with their run sizes.
  socket_.async_receive_from(
      boost::asio::buffer(&peeked_, 1), peekedFrom_, boost::asio::socket_base::message_peek,
      boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& error,
                                                                      std::size_t) { self->received(error); }));
}

void UDPSocket::received(const boost::system::error_code& error) {
  if (closed_ || error == boost::asio::error::operation_aborted) return;
  if (!error) drain();
  if (!closed_) receiveNext();
}

// Reads what is queued without a round through the reactor, until the queue is empty or
// the batch is full: a sender that keeps the queue full would otherwise hold the strand for
// good, and every other piece of work on it (timers, reads and writes of the owner) would
// wait behind the flood. The next receive's completion is queued behind that work.
void UDPSocket::drain() {
  if (!slots_) slots_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveSlots * (kSlotSize + kControlSpace));
  std::array<mmsghdr, kReceiveSlots> messages{};
  std::array<iovec, kReceiveSlots> vectors{};
  std::array<sockaddr_storage, kReceiveSlots> senders{};
  std::uint8_t* const controls = slots_.get() + kReceiveSlots * kSlotSize;
  int delivered = 0;
  while (delivered < kDrainBatch) {
    const auto wanted = static_cast<unsigned>(std::min(kReceiveSlots, kDrainBatch - delivered));
    for (unsigned i = 0; i < wanted; ++i) {
      vectors[i] = {slots_.get() + i * kSlotSize, kSlotSize};
      msghdr& header = messages[i].msg_hdr;
      header = {};
      header.msg_name = &senders[i];
      header.msg_namelen = sizeof senders[i];
      header.msg_iov = &vectors[i];
      header.msg_iovlen = 1;
      header.msg_control = controls + i * kControlSpace;
      header.msg_controllen = kControlSpace;
    }
    const int received = udp_batches::receive(socket_.native_handle(), messages.data(), wanted);
    if (received < 1) break;
    bool open = true;
    for (int i = 0; i < received && open; ++i) open = deliver(messages[i], senders[i], delivered);
    if (!open) break;
    if (static_cast<unsigned>(received) < wanted) break;
  }
  if (onBatchEnd_) onBatchEnd_();
}

bool UDPSocket::deliver(const mmsghdr& message, const sockaddr_storage& from, int& delivered) {
  const std::size_t length = message.msg_len;
  // Empty datagrams are never delivered; truncated ones cannot occur in a 64 KiB buffer.
  if (length == 0 || (message.msg_hdr.msg_flags & MSG_TRUNC) != 0) return true;
  const auto sender = SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&from));
  if (!sender) return true;
  const std::uint8_t* bytes = static_cast<const std::uint8_t*>(message.msg_hdr.msg_iov->iov_base);
  const std::size_t segment = udp_batches::segmentSize(message.msg_hdr);
  const std::size_t step = segment == 0 ? length : segment;
  for (std::size_t offset = 0; offset < length; offset += step) {
    onReceive_(platform::ByteView(bytes + offset, std::min(step, length - offset)), *sender);
    ++delivered;
    if (closed_) return false;
  }
  return true;
}

}  // namespace tunnel
