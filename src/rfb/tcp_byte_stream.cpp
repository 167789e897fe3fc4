#include "rfb/tcp_byte_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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

TCPByteStream::TCPByteStream(platform::Strand, tcp::socket socket) {
  boost::system::error_code error;
  descriptor_ = socket.release(error);
  if (error) throw std::runtime_error(error.message());
}

TCPByteStream::~TCPByteStream() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

boost::asio::awaitable<platform::Bytes> TCPByteStream::read(std::size_t maxLength) {
  const auto self = shared_from_this();
  // One buffer for every read (reads never overlap), so that each read costs only a copy
  // of what arrived.
  if (readBuffer_.size() < maxLength) readBuffer_.resize(maxLength);
  const auto count = co_await readSome({readBuffer_.data(), maxLength}, 1);
  co_return platform::Bytes(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
}

boost::asio::awaitable<std::size_t> TCPByteStream::readSome(std::span<std::uint8_t> into, std::size_t expected) {
  const auto self = shared_from_this();
  if (into.empty()) co_return 0;
  for (;;) {
    if (const auto attempt = tryReceive(into); attempt.done) co_return attempt.count;
    co_await waitUntilReady(boost::asio::posix::descriptor_base::wait_read,
                            std::clamp<std::size_t>(expected, 1, into.size()));
  }
}

boost::asio::awaitable<void> TCPByteStream::write(platform::Bytes data) {
  const auto self = shared_from_this();
  platform::ByteView rest(data);
  while (!rest.empty()) {
    if (const auto attempt = trySend(rest); attempt.done) {
      rest = rest.subspan(attempt.count);
      continue;
    }
    co_await waitUntilReady(boost::asio::posix::descriptor_base::wait_write);
  }
}

namespace {

// The most a read lets gather before it is woken. The session applies an update only once
// all of it has come, so waiting for more of what is known to come delays nothing; the
// bound keeps the socket's buffer, which the kernel grows to hold the mark, in reason.
constexpr std::size_t kLargestGathering = 1'048'576;

std::runtime_error closedError() {
  return std::runtime_error(boost::system::error_code(boost::asio::error::operation_aborted).message());
}

}  // namespace

TCPByteStream::Attempt TCPByteStream::tryReceive(std::span<std::uint8_t> into) {
  std::lock_guard guard(descriptorLock_);
  if (!open_) throw closedError();
  const auto count = ::recv(descriptor_, into.data(), into.size(), MSG_DONTWAIT);
  if (count >= 0) return {true, static_cast<std::size_t>(count)};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  fail(errno);
}

TCPByteStream::Attempt TCPByteStream::trySend(platform::ByteView data) {
  std::lock_guard guard(descriptorLock_);
  if (!open_) throw closedError();
  const auto count = ::send(descriptor_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (count >= 0) {
    sent_ += static_cast<std::uint64_t>(count);
    return {true, static_cast<std::size_t>(count)};
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  fail(errno);
}

void TCPByteStream::fail(int error) {
  std::string text = std::system_category().message(error);
  if (failure_.empty()) failure_ = text;
  throw std::runtime_error(text);
}

std::string TCPByteStream::failure() const {
  std::lock_guard guard(descriptorLock_);
  return failure_;
}

boost::asio::awaitable<std::optional<ByteStream::Delivery>> TCPByteStream::delivery() {
  std::lock_guard guard(descriptorLock_);
  int queued = 0;
  // What the socket holds is what the other side has not acknowledged; the rest of what it
  // took has reached the other side, whose own buffer it may still wait in.
  if (!open_ || ::ioctl(descriptor_, SIOCOUTQ, &queued) != 0) co_return std::nullopt;
  co_return Delivery{sent_ - static_cast<std::uint64_t>(queued), queued > 0};
}

namespace {

// How often a watch for the end looks at the socket. No readiness the reactor can wait for
// tells an orderly end from the bytes still unread in front of it, and the look is a
// system call that takes nothing.
constexpr std::chrono::milliseconds kHangUpCheck{100};

}  // namespace

boost::asio::awaitable<void> TCPByteStream::ended() {
  const auto self = shared_from_this();
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!hungUp()) {
    tick.expires_after(kHangUpCheck);
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

bool TCPByteStream::hungUp() {
  std::lock_guard guard(descriptorLock_);
  if (!open_) return true;
  // A hang-up and an error are reported whether asked for or not.
  pollfd socket{descriptor_, POLLRDHUP, 0};
  if (::poll(&socket, 1, 0) <= 0) return false;
  // The error of a reset is the stream's failure, as a read would have found it.
  int error = 0;
  socklen_t length = sizeof error;
  if ((socket.revents & POLLERR) && ::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
      error != 0 && failure_.empty()) {
    failure_ = std::system_category().message(error);
  }
  return true;
}

// Ends the wait's hold on the registration however the wait ends: resumed, or destroyed
// in it with the executor's context.
class TCPByteStream::WaitEnd {
 public:
  explicit WaitEnd(TCPByteStream& stream) : stream_(stream) {}
  ~WaitEnd() { stream_.endWait(); }
  WaitEnd(const WaitEnd&) = delete;
  WaitEnd& operator=(const WaitEnd&) = delete;

 private:
  TCPByteStream& stream_;
};

boost::asio::awaitable<void> TCPByteStream::waitUntilReady(boost::asio::posix::descriptor_base::wait_type kind,
                                                         std::size_t gathered) {
  // The first wait registers the socket through its own executor, so that the thread that
  // sees the socket ready resumes the waiter itself. The wait starts under the lock, which
  // close() takes too: a close from then on shuts the socket down under the wait, which
  // makes it ready, and the next attempt fails; the descriptor stays open until the wait
  // has let go of it.
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<WaitEnd> ending;
  auto start = [this, kind, gathered, &executor, &ending](auto handler) {
    std::lock_guard guard(descriptorLock_);
    boost::system::error_code error;
    if (!open_) {
      error = boost::asio::error::operation_aborted;
    } else if (!watcher_) {
      auto watcher = std::make_unique<boost::asio::posix::stream_descriptor>(executor);
      watcher->assign(descriptor_, error);
      // Set before any wait starts, so that a wait reads the descriptor's state alone and
      // a read's and a write's may start at once.
      if (!error) watcher->non_blocking(true, error);
      if (!error) {
        watcher_ = std::move(watcher);
      } else if (watcher->is_open()) {
        static_cast<void>(watcher->release());
      }
    }
    if (error) {
      const auto handlerExecutor = boost::asio::get_associated_executor(handler, executor);
      boost::asio::post(handlerExecutor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      return;
    }
    ++waits_;
    ending.emplace(*this);
    if (kind == boost::asio::posix::descriptor_base::wait_read) gatherBeforeWaking(gathered);
    watcher_->async_wait(kind, std::move(handler));
  };
  boost::system::error_code error;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, error);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
  ending.reset();
  if (error == boost::asio::error::operation_aborted) throw closedError();
  if (error) throw std::runtime_error(error.message());
}

void TCPByteStream::endWait() {
  std::lock_guard guard(descriptorLock_);
  if (--waits_ > 0) return;
  static_cast<void>(watcher_->release());
  watcher_.reset();
  // A close() during the wait left the descriptor to it.
  if (!open_ && descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

void TCPByteStream::gatherBeforeWaking(std::size_t bytes) {
  // A server streaming a large body fills the socket a few kilobytes at a time; waking for
  // each piece costs this side and the sender a switch of thread every time. The kernel's
  // low-water mark makes readiness wait for what is known to come (up to the bound); the
  // end of the stream and errors still wake at once, and a server that stops short is the
  // stall timer's to end.
  const int wanted = static_cast<int>(std::min(bytes, kLargestGathering));
  if (!open_ || wanted == lowWaterMark_) return;
  if (::setsockopt(descriptor_, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0)
    lowWaterMark_ = wanted;
}

void TCPByteStream::close() {
  std::lock_guard guard(descriptorLock_);
  open_ = false;
  if (descriptor_ < 0) return;
  ::shutdown(descriptor_, SHUT_RDWR);
  // Closed under the reactor, the descriptor would leave a wait under way without a
  // wake-up, and the reactor's record to the next socket that takes its number.
  if (waits_ > 0) return;
  ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace rfb
