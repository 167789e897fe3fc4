/*
 * Runs a single UDP socket as a loop: start() arms a receive, its completion passes the datagram
 * to handle(), and only then is the next receive armed. handle() tries a STUN answer first and
 * relaying second, and relays only for sessions that addSession() has registered. Socket work in
 * the loop and in stop() runs on the strand, while the session table has its own mutex because
 * addSession() runs on its caller's thread. start() and stop() call shared_from_this(), so a
 * shared_ptr must already own the object.
 */
#include "signaling-server/udp_service.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "tunnel/candidate.h"
#include "tunnel/datagram.h"
#include "tunnel/stun.h"

namespace signaling_server {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Appends the high byte first, the network byte order STUN fields use.
void putU16(platform::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// IPv4 for an IPv4-mapped IPv6 address, as a dual-stack socket reports IPv4 peers.
asio::ip::address plain(asio::ip::address address) {
  // Without this, the same IPv4 peer would compare unequal and be reported as IPv6 in its mapped
  // form.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string text(const udp::endpoint& endpoint) {
  const auto address = plain(endpoint.address());
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" + std::to_string(endpoint.port());
}

}  // namespace

UdpService::UdpService(asio::any_io_executor executor, const std::string& address, std::uint16_t port,
                       std::shared_ptr<event_log::EventLog> log)
    : strand_(asio::make_strand(executor)), socket_(strand_), log_(std::move(log)) {
  const udp::endpoint endpoint(asio::ip::make_address(address), port);
  socket_.open(endpoint.protocol());
  socket_.bind(endpoint);
  // Read back from the socket because a requested port of 0 lets the system choose; isOwn() and
  // the candidate lookup below need the real number.
  port_ = socket_.local_endpoint().port();
  // Bound to one address, only that address reaches this socket; bound to every address,
  // each of the machine's does, and all of loopback.
  bound_ = plain(endpoint.address());
  if (!bound_.is_unspecified()) return;
  for (const auto& candidate : tunnel::Candidate::host(port_, true)) {
    boost::system::error_code ec;
    const auto own = asio::ip::make_address(candidate.ip, ec);
    if (!ec) ownAddresses_.push_back(plain(own));
  }
}

bool UdpService::isOwn(const udp::endpoint& endpoint) const {
  if (endpoint.port() != port_) return false;
  const auto address = plain(endpoint.address());
  if (!bound_.is_unspecified()) return address == bound_;
  if (address.is_loopback() || address.is_unspecified()) return true;
  return std::find(ownAddresses_.begin(), ownAddresses_.end(), address) != ownAddresses_.end();
}

void UdpService::start() { receive(); }

void UdpService::stop() {
  // Closing on the strand keeps it from running alongside a receive handler. The pending receive
  // then completes, sees the abort or the closed socket, and does not arm another.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

// Expiry happens only here, so an idle session stays usable until the next call. Adding a known
// session again that has not expired refreshes its time and keeps the addresses learned for its
// sides.
void UdpService::addSession(const platform::Bytes& session) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.lastUsed > idleLifetime_ ? sessions_.erase(it) : std::next(it);
  }
  sessions_[session].lastUsed = now;
}

std::optional<platform::Bytes> UdpService::bindingResponse(platform::ByteView request, const udp::endpoint& from) {
  // The request must hold the full 20-byte STUN header, since bytes 4 to 19 are copied below
  // without another length check.
  if (!tunnel::STUN::isSTUN(request) || tunnel::STUN::bigEndianU16(request, 0) != 0x0001) return std::nullopt;
  const auto address = plain(from.address());
  // XOR-MAPPED-ADDRESS: the port and address masked with the cookie (and the transaction ID
  // for the rest of an IPv6 address).
  platform::Bytes value;
  value.push_back(0);
  value.push_back(address.is_v4() ? 0x01 : 0x02);
  // The port is masked with the cookie's upper 16 bits: port 50000 (0xC350) XOR 0x2112 gives
  // 0xE242.
  putU16(value, static_cast<std::uint16_t>(from.port() ^ (tunnel::STUN::kMagicCookie >> 16)));
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(tunnel::STUN::kMagicCookie >> (24 - 8 * i));
  std::copy(request.begin() + 8, request.begin() + 20, mask.begin() + 4);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) value.push_back(bytes[i] ^ mask[i]);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) value.push_back(bytes[i] ^ mask[i]);
  }
  platform::Bytes response;
  putU16(response, 0x0101);
  // The length leaves out the 20-byte message header but counts the attribute's own 4 bytes: 4 + 8
  // = 12 for IPv4, 4 + 20 = 24 for IPv6.
  putU16(response, static_cast<std::uint16_t>(4 + value.size()));
  response.insert(response.end(), request.begin() + 4, request.begin() + 20);  // cookie and transaction
  putU16(response, 0x0020);
  putU16(response, static_cast<std::uint16_t>(value.size()));
  platform::append(response, value);
  return response;
}

void UdpService::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), from_, [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
    // Other errors skip only this datagram, so one failed receive does not end the service.
    if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
    if (!ec) self->handle(size);
    // Armed last because buffer_ and from_ are shared by all receives; an earlier call could
    // overwrite them while handle() still reads them.
    self->receive();
  });
}

void UdpService::handle(std::size_t size) {
  const platform::ByteView datagram(buffer_.data(), size);
  boost::system::error_code ignored;
  // What this socket sent itself, whatever it was: answering or relaying it would loop.
  if (isOwn(from_)) return;
  if (auto response = bindingResponse(datagram, from_)) {
    socket_.send_to(asio::buffer(*response), from_, 0, ignored);
    const auto from = text(from_);
    log_->event("stun", from, "stun answered " + from);
    return;
  }
  // The size check comes before the fixed offsets: byte 0 is the type, 1 to 16 the session, 17 the
  // side.
  if (size < tunnel::Wire::kRelayHeaderSize || datagram[0] != static_cast<std::uint8_t>(tunnel::PacketType::relayed)) return;
  const platform::Bytes session(datagram.begin() + 1, datagram.begin() + 17);
  const int side = datagram[17] == 0 ? 0 : 1;
  std::optional<udp::endpoint> peer;
  bool learned = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(session);
    if (found == sessions_.end()) return;
    auto& known = found->second;
    const auto now = std::chrono::steady_clock::now();
    // An empty side also differs from the sender, so a side's first datagram counts as learned and
    // skips the quiet check.
    learned = known.sides[side] != from_;
    // If a side was last heard at 0 s, another address is dropped at 9 s and accepted at 10 s. The
    // early return leaves the times untouched, so dropped datagrams neither prolong the wait nor
    // keep the session alive.
    if (learned && known.sides[side] && now - known.heard[side] < kRebindQuiet) return;
    known.lastUsed = now;
    known.heard[side] = now;
    known.sides[side] = from_;
    // Copied so that sending happens after the lock is released. It is empty until the other side
    // has sent something; until then the datagram only teaches this side's address and is not
    // forwarded.
    peer = known.sides[1 - side];
  }
  if (learned) log_->line("relay side " + std::to_string(side) + " at " + text(from_));
  if (peer && !isOwn(*peer)) socket_.send_to(asio::buffer(datagram.data(), datagram.size()), *peer, 0, ignored);
}

}  // namespace signaling_server
