#include "helper/bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "helper/once_flag.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One bridged connection; its state lives on `strand`.
class BridgedConnection : public std::enable_shared_from_this<BridgedConnection> {
 public:
  BridgedConnection(platform::Strand strand, std::shared_ptr<tunnel::TunnelConnection> tunnel, Bridge::OnEnd onEnd)
      : strand_(std::move(strand)), socket_(strand_), tunnel_(std::move(tunnel)), onEnd_(std::move(onEnd)) {}

  void start(std::uint16_t port) {
    asio::co_spawn(strand_, connect(shared_from_this(), port), asio::detached);
  }

  // From any thread: the end runs on the strand, where the socket lives.
  void stop() {
    asio::post(strand_, [self = shared_from_this()] { self->end(Closure::reset); });
  }

 private:
  enum class Closure { reset, orderly };

  static asio::awaitable<void> connect(std::shared_ptr<BridgedConnection> self, std::uint16_t port) {
    boost::system::error_code error;
    const tcp::endpoint target(asio::ip::address_v4::loopback(), port == 0 ? Bridge::kDefaultPort : port);
    co_await self->socket_.async_connect(target, asio::redirect_error(asio::use_awaitable, error));
    // Stopped while connecting: the closed socket failed the connect, or it had just
    // completed; either way nothing is pumped.
    if (error || !self->socket_.is_open()) {
      self->end(Closure::reset);
      co_return;
    }
    self->socket_.set_option(tcp::no_delay(true), error);
    asio::co_spawn(self->strand_, tunnelToTCP(self), asio::detached);
    asio::co_spawn(self->strand_, tcpToTunnel(self), asio::detached);
  }

  static asio::awaitable<void> tunnelToTCP(std::shared_ptr<BridgedConnection> self) {
    try {
      for (;;) {
        auto bytes = co_await self->tunnel_->read(Bridge::kChunkSize);
        if (bytes.empty()) break;
        co_await asio::async_write(self->socket_, asio::buffer(bytes), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // Any failure ends the bridge.
    }
    self->end(Closure::reset);
  }

  static asio::awaitable<void> tcpToTunnel(std::shared_ptr<BridgedConnection> self) {
    platform::Bytes buffer(Bridge::kChunkSize);
    Closure closure = Closure::reset;
    try {
      for (;;) {
        boost::system::error_code error;
        const std::size_t count =
            co_await self->socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (count > 0) co_await self->tunnel_->write(platform::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count)));
        if (error) {
          // The server ended its side in order: what the tunnel took must still reach the
          // controller, so its stream is ended behind those bytes. Any other failure (a
          // reset, a crash, our own stop) is passed on as one: a clean end would tell the
          // controller that the server had finished.
          if (error == asio::error::eof) closure = Closure::orderly;
          break;
        }
      }
    } catch (const std::exception&) {
      // A tunnel write failed: the tunnel is gone.
    }
    self->end(closure);
  }

  void end(Closure closure) {
    if (!once_.claim()) return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (closure == Closure::orderly) {
      tunnel_->close();
    } else {
      tunnel_->cancel();
    }
    auto onEnd = std::move(onEnd_);
    if (onEnd) onEnd();
  }

  platform::Strand strand_;
  tcp::socket socket_;
  const std::shared_ptr<tunnel::TunnelConnection> tunnel_;
  Bridge::OnEnd onEnd_;
  OnceFlag once_;
};

}  // namespace

Bridge::Stop Bridge::run(std::shared_ptr<tunnel::TunnelConnection> connection, std::uint16_t port, OnEnd onEnd,
                         platform::IoContext& context) {
  auto bridged = std::make_shared<BridgedConnection>(asio::make_strand(context), std::move(connection), std::move(onEnd));
  bridged->start(port);
  return [bridged] { bridged->stop(); };
}

}  // namespace helper
