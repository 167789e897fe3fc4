#pragma once

// The reliable, encrypted byte stream of one tunnel session, as the endpoint hands it to
// its owner. It holds no session state: every call looks the session up by its index on
// the endpoint's strand, and fails with TunnelError::closed once the session is gone.
// Usable from any thread or task. Releasing it does not end the session: whoever holds it
// ends it with close() or cancel().

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "rfb/byte_stream.h"
#include "tunnel/path.h"
#include "tunnel/tunnel_statistics.h"

namespace tunnel {

class TunnelEndpoint;

class TunnelConnection final : public rfb::ByteStream {
 public:
  TunnelConnection(std::shared_ptr<TunnelEndpoint> endpoint, std::uint32_t index, const Path& path,
                   platform::Bytes peerKey);
  ~TunnelConnection() override;

  // The next bytes, at most maxLength (at least 1 is asked for), as soon as one is there.
  // Empty: the peer ended its side and everything before was read. Throws
  // TunnelError::closed or TunnelError::timedOut.
  boost::asio::awaitable<platform::Bytes> read(std::size_t maxLength) override;
  // Returns when the stream has taken the bytes; waits while the send buffer is full. An
  // empty write returns at once.
  boost::asio::awaitable<void> write(platform::Bytes data) override;
  // Orderly end of this side (FIN); returns at once. The session stays at least 5 s, and
  // until the peer has acknowledged everything sent and the FIN or the stream gives up.
  void close() override;
  // Abrupt end (RESET); returns at once.
  void cancel();
  // The segments the peer has acknowledged; none once the session is gone.
  boost::asio::awaitable<std::optional<Delivery>> delivery() override;
  // The peer's FIN (once everything before it has arrived) or reset, a time-out, close()
  // or cancel(). A cancel of the awaiting task ends the wait at once.
  boost::asio::awaitable<void> ended() override;
  // None once the session is gone.
  boost::asio::awaitable<std::optional<TunnelStatistics>> statistics();

  std::uint32_t index() const { return index_; }
  const std::string& initialRoute() const { return initialRoute_; }
  bool isRelayed() const { return isRelayed_; }
  const platform::Bytes& peerKey() const { return peerKey_; }
  // Set by the tunnel host on the endpoint's strand before anyone else sees the connection.
  const std::optional<std::string>& service() const { return service_; }
  void setService(std::optional<std::string> service) { service_ = std::move(service); }

 private:
  const std::shared_ptr<TunnelEndpoint> endpoint_;
  const std::uint32_t index_;
  const std::string initialRoute_;
  const bool isRelayed_;
  const platform::Bytes peerKey_;
  std::optional<std::string> service_;
};

}  // namespace tunnel
