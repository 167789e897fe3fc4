// The screen server over the streams it is served on, a tunnel connection as in the helper
// and TCP as in the tool: a client that asks for pictures and reads none is ended once the
// stall time-out has passed, also while it goes on asking, and its place is given back; one
// that reads slowly is served until it stops; a client the desktop holds back megabytes
// ahead, past what is read beside the wait, ends its session within a second when its
// connection ends, in order or by a reset.

// Before Qt's or anyone's headers, as the tunnel's fixture wants.
#include "unit/tunnel/endpoint_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/io_pool.h"
#include "rfb/big_endian.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "rfb/tcp_byte_stream.h"
#include "server/screen_server.h"
#include "server/screen_server_error.h"
#include "support/server_fakes.h"
#include "synthetic_frame_source.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using platform::Bytes;
using Clock = std::chrono::steady_clock;

// The client's end of a connection, played from the test's thread.
class Client {
 public:
  virtual ~Client() = default;
  virtual void send(const Bytes& bytes) = 0;
  virtual Bytes receive(std::size_t count) = 0;
  virtual void reset() = 0;
  // Its side ends in order, once everything it sent before has gone.
  virtual void finish() = 0;

  // Through ServerInit, then the encodings the server requires.
  void handshake() {
    receive(12);
    send(platform::toBytes("RFB 003.008\n"));
    receive(2);
    send(Bytes{1});
    receive(4);
    send(Bytes{1});
    const Bytes init = receive(24);
    receive(rfb::u32(init, 20));
    send(rfb::RFBMessages::setEncodings(std::vector<std::int32_t>{rfb::RFBEncoding::zezudazudoH264}));
  }
};

class TunnelClient : public Client {
 public:
  TunnelClient(tunnel::testing::EndpointPair& pair, std::shared_ptr<tunnel::TunnelConnection> connection)
      : pair_(pair), connection_(std::move(connection)) {}
  void send(const Bytes& bytes) override { pair_.run(connection_->write(bytes)); }
  Bytes receive(std::size_t count) override {
    Bytes bytes;
    while (bytes.size() < count) {
      const auto more = pair_.run(connection_->read(count - bytes.size()));
      if (more.empty()) throw std::runtime_error("the server ended the stream");
      platform::append(bytes, more);
    }
    return bytes;
  }
  void reset() override { connection_->cancel(); }
  void finish() override { connection_->close(); }

 private:
  tunnel::testing::EndpointPair& pair_;
  std::shared_ptr<tunnel::TunnelConnection> connection_;
};

class TCPClient : public Client {
 public:
  explicit TCPClient(tcp::socket socket) : socket_(std::move(socket)) {}
  void send(const Bytes& bytes) override { asio::write(socket_, asio::buffer(bytes)); }
  Bytes receive(std::size_t count) override {
    Bytes bytes(count);
    asio::read(socket_, asio::buffer(bytes));
    return bytes;
  }
  void reset() override {
    if (!socket_.is_open()) return;
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }
  // Its end can only follow what it sent once the server's socket has taken all of it, so it
  // waits for that: its own queue empties.
  void finish() override {
    const auto limit = Clock::now() + 10s;
    int queued = 0;
    while (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    if (queued > 0) throw std::runtime_error("the server's socket never took what the client sent");
    socket_.shutdown(tcp::socket::shutdown_send);
  }

 private:
  tcp::socket socket_;
};

// One session of the server, over a tunnel connection or over TCP, with the synthetic scene
// and scripted pictures of 100 KB: at 60 pictures a second they fill a client's buffers
// within a second or two.
class ServedSession {
 public:
  explicit ServedSession(bool overTunnel) {
    encoders_.setPictureBytes(100'000);
    std::shared_ptr<rfb::ByteStream> served;
    if (overTunnel) {
      auto [controller, accepted] = tunnel_.connectPair();
      client_ = std::make_unique<TunnelClient>(tunnel_, controller);
      served = accepted;
    } else {
      tcp::acceptor acceptor(listener_, {asio::ip::address_v4::loopback(), 0});
      tcp::socket socket(listener_);
      socket.connect(acceptor.local_endpoint());
      auto strand = tunnel_.pool().makeStrand();
      tcp::socket accepted(strand);
      acceptor.accept(accepted);
      // A buffer of its own rather than one sized by how fast the server has been reading,
      // which a loaded machine makes smaller: it holds what lies beyond the stash.
      accepted.set_option(asio::socket_base::receive_buffer_size(1 << 20));
      client_ = std::make_unique<TCPClient>(std::move(socket));
      served = std::make_shared<rfb::TCPByteStream>(strand, std::move(accepted));
    }
    server::SyntheticFrameSource::Options options;
    options.scene = {320, 240, false};
    server_ = std::make_shared<server::ScreenServer>(std::make_shared<testing_support::JournalingStream>(served, journal_),
                                                     std::make_shared<server::SyntheticFrameSource>(options),
                                                     input_, nullptr, "Mac", false, platform::uptime,
                                                     encoders_.factory(), tunnel_.pool().context());
    server_->setAdmission([place = place_]() -> asio::awaitable<server::ScreenServer::Admission> {
      auto hold = std::make_shared<int>(0);
      *place = hold;
      co_return server::ScreenServer::Admission{hold, {}};
    });
  }
  ~ServedSession() {
    if (run_.valid()) {
      input_->releaseReady();
      client_->reset();
      if (run_.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "run() did not end";
        std::abort();
      }
    }
    server_.reset();
    client_.reset();
    // Closed, and the close seen through, before the pool stops: a write that still waits on
    // a tunnel stream then ends with it instead of holding the stream that holds it.
    for (const auto& endpoint : {tunnel_.answer, tunnel_.dial}) {
      endpoint->close();
      tunnel_.run(endpoint->counts());
    }
  }

  Client& client() { return *client_; }
  testing_support::RecordingInputSink& input() { return *input_; }
  bool placeTaken() const { return !place_->expired(); }

  void start(std::chrono::milliseconds stallTimeout = server::ScreenServer::kDefaultStallTimeout) {
    server_->setStallTimeout(stallTimeout);
    run_ = asio::co_spawn(tunnel_.pool().context(), server_->run(), asio::use_future);
    client_->handshake();
  }
  // How long the session took from now to begin its end (to close its stream).
  Clock::duration untilItEnds(std::chrono::seconds limit = 60s) {
    const auto from = Clock::now();
    journal_->waitFor("stream.close", limit);
    return Clock::now() - from;
  }
  // The protocol error run() ended with, "" for none.
  std::string runEnd(std::chrono::seconds limit = 60s) {
    if (run_.wait_for(limit) != std::future_status::ready) return "(still running)";
    try {
      run_.get();
    } catch (const server::ScreenServerError& error) {
      return error.text();
    }
    return "";
  }

 private:
  asio::io_context listener_;
  std::shared_ptr<testing_support::Journal> journal_ = std::make_shared<testing_support::Journal>();
  testing_support::ScriptedEncoders encoders_;
  std::shared_ptr<testing_support::RecordingInputSink> input_ = std::make_shared<testing_support::RecordingInputSink>();
  std::unique_ptr<Client> client_;
  std::shared_ptr<server::ScreenServer> server_;
  // The hold the session was admitted with; read once run() has ended.
  std::shared_ptr<std::weak_ptr<int>> place_ = std::make_shared<std::weak_ptr<int>>();
  std::future<void> run_;
  // The server runs on the tunnel's pool too, over TCP as over the tunnel. Last, so that its
  // end (the endpoints' close, then the pool's) comes first while the rest still stands: a
  // write may still wait on a stream when the test ends.
  tunnel::testing::EndpointPair tunnel_;
};

const char* transport(bool overTunnel) { return overTunnel ? "tunnel" : "TCP"; }

// It goes on asking: over a tunnel, its requests keep the session's reads busy, and the end
// of stream that the failure sends waits behind the pictures it does not read.
TEST(ServedStreams, AClientThatAsksButNeverReadsIsEndedAndItsPlaceGivenBack) {
  for (const bool overTunnel : {true, false}) {
    SCOPED_TRACE(transport(overTunnel));
    ServedSession served(overTunnel);
    served.start(1000ms);
    const auto started = Clock::now();
    served.client().send(rfb::RFBMessages::framebufferUpdateRequest(false, 0, 0, 320, 240));
    std::atomic<bool> asking = true;
    std::thread requests([&] {
      try {
        while (asking) {
          served.client().send(rfb::RFBMessages::framebufferUpdateRequest(true, 0, 0, 320, 240));
          std::this_thread::sleep_for(50ms);
        }
      } catch (const std::exception&) {
        // The session's end.
      }
    });
    const auto error = served.runEnd();
    asking = false;
    requests.join();
    EXPECT_EQ(error, "The client stopped reading");
    EXPECT_LT(Clock::now() - started, 10s) << "the buffers fill within a few seconds, and the stall time-out is 1 s";
    EXPECT_FALSE(served.placeTaken());
  }
}

// A controller that reads 50 KB a second, a small part of what the server would send, is
// served for as long as it reads: every few hundred milliseconds the tunnel sees more of
// its writes taken. Once it stops reading, asking on all the same, the session ends. (The
// tool's own test plays the same reader over TCP.)
TEST(ServedStreams, AClientThatReadsSlowlyOverATunnelIsServedUntilItStops) {
  ServedSession served(true);
  served.start(1000ms);
  served.client().send(rfb::RFBMessages::framebufferUpdateRequest(false, 0, 0, 320, 240));
  const auto request = rfb::RFBMessages::framebufferUpdateRequest(true, 0, 0, 320, 240);
  const auto start = Clock::now();
  std::size_t received = 0;
  while (Clock::now() - start < 4s) {
    const auto due = static_cast<std::size_t>(50'000 * std::chrono::duration<double>(Clock::now() - start).count());
    if (due > received) received += served.client().receive(std::min<std::size_t>(due - received, 65'536)).size();
    served.client().send(request);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(served.runEnd(0s), "(still running)") << "a reader that takes 50 KB/s was ended";
  std::atomic<bool> asking = true;
  std::thread requests([&] {
    try {
      while (asking) {
        served.client().send(request);
        std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {
      // The session's end.
    }
  });
  EXPECT_EQ(served.runEnd(10s), "The client stopped reading");
  asking = false;
  requests.join();
}

// The first key fills the desktop, whose room never comes; the rest lies beyond the 4 MiB
// read beside the wait, by more than one read, yet within what the server's socket
// buffer holds: an orderly end behind bytes the client could not send yet cannot arrive.
TEST(ServedStreams, AClientHeldBackFarAheadOfTheDesktopEndsWithItsConnectionAtOnce) {
  for (const bool overTunnel : {true, false}) {
    for (const bool reset : {true, false}) {
      SCOPED_TRACE(std::string(transport(overTunnel)) + (reset ? ", reset" : ", orderly end"));
      ServedSession served(overTunnel);
      served.input().holdReady();
      served.start();
      served.client().send(rfb::RFBMessages::keyEvent(true, 0x61));
      ASSERT_TRUE(served.input().waitUntilAwaitingReady());
      Bytes flood;
      for (int i = 0; i < 543'750; ++i) platform::append(flood, rfb::RFBMessages::keyEvent(i % 2 == 0, 0x01004E00));
      served.client().send(flood);
      // Time for the server to read beside the wait until it holds 4 MiB.
      std::this_thread::sleep_for(1s);
      if (reset) {
        served.client().reset();
      } else {
        served.client().finish();
      }
      const auto took = served.untilItEnds();
      EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      // The desktop's own wait for room outlives the session's end until the desktop lets go.
      served.input().releaseReady();
      EXPECT_EQ(served.runEnd(), "");
      EXPECT_EQ(served.input().calls(), std::vector<std::string>{"key 0x61 down"});
    }
  }
}

}  // namespace
