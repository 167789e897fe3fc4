#pragma once

// The bytes under a WebSocket connection, TCP or TLS over TCP, as one stream type: Beast's
// WebSocket machinery is a deep stack of composed operations per stream type, and over this
// one it is compiled once for both. Reads and writes reach the layer below through
// type-erased handlers and a short list of buffers, which costs an allocation an operation
// next to a system call. Not thread-safe: used on its connection's strand only.
//
// An erased handler is handed on bound to the executor its operation asked for: the executor
// that Asio's erased handler carries (in Boost 1.81) cannot be told to never block, which the
// layers below ask of it when they post a completion.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

namespace platform {

// The first buffers of a sequence that hold any bytes. A read or a write of some bytes may
// move fewer than the whole sequence, so leaving out the rest changes no result; the layers
// below take no more in one system call either.
template <typename Buffer>
class BufferList {
 public:
  static constexpr std::size_t kMost = 16;

  template <typename Sequence>
  explicit BufferList(const Sequence& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count_ < kMost; ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) items_[count_++] = buffer;
    }
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMost> items_{};
  std::size_t count_ = 0;
};

class WebSocketTransport {
 public:
  using executor_type = boost::asio::any_io_executor;
  template <typename Signature>
  using Erased = boost::asio::executor_binder<boost::asio::any_completion_handler<Signature>, executor_type>;
  using TransferHandler = Erased<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = Erased<void(boost::system::error_code)>;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // TLS over `socket` when `tls` is given; the context must outlive the transport.
  WebSocketTransport(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);

  executor_type get_executor() { return socket().get_executor(); }
  // The TCP socket at the bottom, also under TLS.
  boost::asio::ip::tcp::socket& socket();
  // The TLS layer, for its handshake; null over plain TCP.
  TlsStream* tls() { return std::get_if<TlsStream>(&layers_); }
  // Closes the TCP socket: what is under way ends with an error. Errors are ignored.
  void close();

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, WebSocketTransport* self, const BufferList<boost::asio::mutable_buffer>& list) {
          self->readSome(list, self->erase<void(boost::system::error_code, std::size_t)>(std::move(handler)));
        },
        token, this, BufferList<boost::asio::mutable_buffer>(buffers));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, WebSocketTransport* self, const BufferList<boost::asio::const_buffer>& list) {
          self->writeSome(list, self->erase<void(boost::system::error_code, std::size_t)>(std::move(handler)));
        },
        token, this, BufferList<boost::asio::const_buffer>(buffers));
  }

  // The end of a connection after its closing handshake, as Beast does it for each layer:
  // a TLS close_notify first, then TCP's shutdown, the peer's end of data and the close.
  void teardown(boost::beast::role_type role, TeardownHandler handler);

  // `handler` behind one type, bound to the executor it asks for (this transport's if none).
  template <typename Signature, typename Handler>
  Erased<Signature> erase(Handler&& handler) {
    executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
    return boost::asio::bind_executor(
        std::move(executor), boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
  }

 private:
  void readSome(const BufferList<boost::asio::mutable_buffer>& buffers, TransferHandler handler);
  void writeSome(const BufferList<boost::asio::const_buffer>& buffers, TransferHandler handler);

  std::variant<boost::asio::ip::tcp::socket, TlsStream> layers_;
};

// Found by argument-dependent lookup from Beast's WebSocket stream, as the customisation
// points for a stream type of one's own.
template <typename Handler>
void async_teardown(boost::beast::role_type role, WebSocketTransport& transport, Handler&& handler) {
  transport.teardown(role, transport.erase<void(boost::system::error_code)>(std::forward<Handler>(handler)));
}

inline void beast_close_socket(WebSocketTransport& transport) { transport.close(); }

}  // namespace platform
