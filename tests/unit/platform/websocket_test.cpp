/*
 * Runs WebSocket clients against listeners on the loopback interface, in one process and on a
 * shared I/O pool. The test thread starts coroutines and blocks for their results, so errors
 * thrown inside them surface as ordinary exceptions. Most connections talk to an echo server,
 * which returns each message and records the close code when a connection ends; others meet a peer
 * that stays silent or never reads. The TLS tests add certificates made during set-up. URL parsing
 * is checked at the end without any connection.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io_pool.h"
#include "platform/websocket.h"
#include "platform/websocket_url.h"
#include "support/async.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

namespace asio = boost::asio;
using platform::WebSocket;
using platform::WebSocketError;
using platform::WebSocketMessage;
using testing_support::runAwaitable;

// Echoes every message back as it came and remembers how each connection ended. Its
// connections may outlive it, so what they touch is shared with them.
class EchoServer {
 public:
  explicit EchoServer(platform::IoPool& pool, platform::WebSocketServerOptions options = {})
      : executor_(pool.context().get_executor()) {
    // The handler copies the executor and the shared state and does not capture `this`, because a
    // connection may still be running after the server object is gone.
    listener_ = platform::WebSocketListener::start(executor_, options, [executor = executor_, state = state_](std::shared_ptr<WebSocket> socket) {
      serve(executor, state, std::move(socket));
    });
  }
  // This stops the listener only; connections already being served keep their own reference to the
  // state.
  ~EchoServer() { listener_->stop(); }

  std::uint16_t port() const { return listener_->port(); }
  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port()) + "/echo";
  }
  // Returns a copy taken under the lock, since connection coroutines append to the list from pool
  // threads.
  std::vector<std::optional<std::uint16_t>> endings() {
    std::lock_guard lock(state_->mutex);
    return state_->endings;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::optional<std::uint16_t>> endings;
  };

  static void serve(asio::any_io_executor executor, std::shared_ptr<State> state, std::shared_ptr<WebSocket> socket) {
    // The closure holds the socket and the state for as long as the connection lasts.
    auto loop = [state, socket]() -> asio::awaitable<void> {
      try {
        // The loop has no exit of its own: it ends when receive or send throws, and the handler
        // below then records the ending. An ending without a close code is stored as an empty
        // optional.
        for (;;) {
          auto message = co_await socket->receive();
          co_await socket->send(std::move(message));
        }
      } catch (const WebSocketError& error) {
        std::lock_guard lock(state->mutex);
        state->endings.push_back(error.closeCode());
      }
    };
    // The closure itself is handed over, not the result of calling it. A coroutine lambda reads
    // its captures from the closure, so co_spawn has to keep that alive after this function
    // returns.
    asio::co_spawn(executor, std::move(loop), asio::detached);
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<platform::WebSocketListener> listener_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  asio::any_io_executor executor() { return pool_.context().get_executor(); }

  // Blocks until the connection is open or the attempt throws, which lets tests wrap it in
  // EXPECT_THROW.
  std::shared_ptr<WebSocket> open(const std::string& url, platform::WebSocketClientOptions options = {}) {
    return runAwaitable(strand_, platform::connectWebSocket(executor(), url, options));
  }
  WebSocketMessage roundTrip(WebSocket& socket, WebSocketMessage message) {
    // The closure is a named local so that its reference captures stay valid across every
    // suspension of the coroutine.
    auto work = [&]() -> asio::awaitable<WebSocketMessage> {
      co_await socket.send(std::move(message));
      co_return co_await socket.receive();
    };
    return runAwaitable(strand_, work());
  }

  // The pool is declared before the strand made from it, and is therefore destroyed after it.
  platform::IoPool pool_{2};
  platform::Strand strand_ = pool_.makeStrand();
};

TEST_F(WebSocketTest, MessagesKeepTheirKindAndBytes) {
  EchoServer server(pool_);
  auto socket = open(server.url());
  struct Case {
    std::string data;
    bool binary;
  };
  // The binary case starts with a zero byte, so its length of 4 is given explicitly; without it
  // the string would be empty. The empty message must also come back as a message.
  const std::vector<Case> cases = {
      {"{\"type\":\"hello\"}", false},
      {std::string("\x00\x01\xff\xfe", 4), true},
      {"", false},
      {std::string(65536, 'x'), false},  // exactly the limit
      {std::string(65536, '\x7f'), true},
  };
  for (const auto& c : cases) {
    const auto echoed = roundTrip(*socket, {c.data, c.binary});
    EXPECT_EQ(echoed.binary, c.binary);
    EXPECT_EQ(echoed.data, c.data);
  }
  EXPECT_EQ(socket->remoteAddress(), "127.0.0.1");
}

// A message one byte past the receiver's limit ends the connection.
TEST_F(WebSocketTest, MessageOverTheLimitEndsTheConnection) {
  platform::WebSocketServerOptions generous;
  // The server accepts up to 1 MiB, so it takes the 65537 bytes and echoes them. It is the client,
  // left at its default limit of 65536, that refuses the message on receive.
  generous.maxMessageSize = 1 << 20;
  EchoServer server(pool_, generous);
  auto socket = open(server.url());
  auto work = [&]() -> asio::awaitable<void> {
    WebSocketMessage oversized{std::string(65537, 'y'), false};
    co_await socket->send(std::move(oversized));
    co_await socket->receive();
  };
  try {
    runAwaitable(strand_, work());
    FAIL() << "an oversized message was received";
  } catch (const WebSocketError& error) {
    EXPECT_NE(std::string(error.what()).find("limit"), std::string::npos) << error.what();
  }
}

// Eight coroutines share one socket and send 50 numbered messages each, 400 in all. Messages of
// different senders may interleave freely, but those of one sender must keep their order.
TEST_F(WebSocketTest, ConcurrentSendsAllArriveInOrderPerSender) {
  EchoServer server(pool_);
  auto socket = open(server.url());
  constexpr int kSenders = 8;
  constexpr int kEach = 50;
  std::atomic<int> finished{0};
  for (int s = 0; s < kSenders; ++s) {
    auto sender = [socket, s, &finished]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        WebSocketMessage message{std::to_string(s) + ":" + std::to_string(i), false};
        co_await socket->send(std::move(message));
      }
      ++finished;
    };
    // A strand for each sender lets the sends overlap; on one common strand the coroutines would
    // never run at the same moment.
    asio::co_spawn(pool_.makeStrand(), std::move(sender), asio::detached);
  }
  // Holds the number expected next from each sender. When "3:7" arrives, next[3] must be 7 and
  // then becomes 8; a lost, repeated or overtaken message breaks the match.
  std::vector<int> next(kSenders, 0);
  auto reader = [&]() -> asio::awaitable<void> {
    for (int n = 0; n < kSenders * kEach; ++n) {
      const auto message = co_await socket->receive();
      const auto colon = message.data.find(':');
      const int s = std::stoi(message.data.substr(0, colon));
      EXPECT_EQ(std::stoi(message.data.substr(colon + 1)), next[s]++);
    }
  };
  runAwaitable(strand_, reader());
  EXPECT_EQ(finished.load(), kSenders);
}

TEST_F(WebSocketTest, CloseSendsItsCodeOnceAndLaterSendsFail) {
  EchoServer server(pool_);
  auto socket = open(server.url());
  socket->close(platform::websocket_close::normal);
  // The second close must neither replace the first code nor send another.
  socket->close(platform::websocket_close::goingAway);
  // The server notices the close on a pool thread some time later, so its list is polled before it
  // is compared.
  ASSERT_TRUE(testing_support::waitUntil([&] { return !server.endings().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(server.endings(), (std::vector<std::optional<std::uint16_t>>{platform::websocket_close::normal}));
  EXPECT_THROW(runAwaitable(strand_, socket->send({"late", false})), WebSocketError);
  EXPECT_THROW(runAwaitable(strand_, socket->receive()), WebSocketError);
}

// A peer that never reads: a close would wait behind the frames that cannot leave; an abort
// ends the send under way and everything after it at once.
TEST_F(WebSocketTest, AbortEndsAConnectionWhosePeerDoesNotRead) {
  std::mutex mutex;
  std::vector<std::shared_ptr<WebSocket>> held;
  // The handler only stores the socket and starts no receive. Holding the pointer keeps the
  // server's end alive, so the client meets a full connection and not a closed one.
  auto listener = platform::WebSocketListener::start(executor(), {}, [&](std::shared_ptr<WebSocket> socket) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(socket));
  });
  auto socket = open("ws://127.0.0.1:" + std::to_string(listener->port()) + "/");
  std::atomic<int> sent{0};
  // Only an exception ends this loop, so its future stays pending as long as the connection
  // accepts data or a send is waiting.
  auto flood = [&]() -> asio::awaitable<void> {
    for (;;) {
      WebSocketMessage message{std::string(65536, 'z'), false};
      co_await socket->send(std::move(message));
      ++sent;
    }
  };
  auto flooding = asio::co_spawn(strand_, flood(), asio::use_future);
  // Until the sockets on the way are full and a send waits.
  int last = -1;
  // Two equal counts 200 ms apart are taken to mean that a send is stuck: 40, 55, 55 ends the
  // loop. Starting from -1 makes sure that at least one interval passes.
  while (sent.load() != last) {
    last = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A pending future shows that the flood is waiting and has not already failed, which would make
  // the abort below prove nothing.
  ASSERT_EQ(flooding.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  socket->abort();
  ASSERT_EQ(flooding.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the waiting send did not end";
  // Rethrows on the test thread what ended the coroutine.
  EXPECT_THROW(flooding.get(), WebSocketError);
  // Both late operations get a limit of two seconds, so one that hung would fail the test and not
  // block it.
  EXPECT_THROW(runAwaitable(strand_, socket->send({"late", false}), std::chrono::seconds(2)), WebSocketError);
  EXPECT_THROW(runAwaitable(strand_, socket->receive(), std::chrono::seconds(2)), WebSocketError);
  listener->stop();
}

TEST_F(WebSocketTest, OpeningFailuresAreWebSocketErrors) {
  // A port with nothing listening: bind one, note it, close it.
  std::uint16_t freePort = 0;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port; the acceptor closes at the end of this block, and
    // a connection to that port is then refused.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    freePort = probe.local_endpoint().port();
  }
  EXPECT_THROW(open("ws://127.0.0.1:" + std::to_string(freePort) + "/"), WebSocketError);
  // A wrong scheme and an unreadable address must arrive as the same error type as a network
  // failure, so callers need to catch only one.
  EXPECT_THROW(open("http://127.0.0.1:80/"), WebSocketError);
  EXPECT_THROW(open("not a url"), WebSocketError);
}

// A server that accepts the TCP connection and then says nothing: the open gives up.
TEST_F(WebSocketTest, OpenTimesOutAgainstASilentServer) {
  asio::io_context io;
  // Nothing ever accepts on this socket or runs its context. The system still completes TCP
  // connections to a listening port by itself, so the client connects and then waits in vain for
  // the handshake reply.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  platform::WebSocketClientOptions options;
  options.openTimeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  try {
    open(url, options);
    FAIL() << "opened a connection to a silent server";
  } catch (const WebSocketError& error) {
    EXPECT_STREQ(error.what(), "The request timed out.");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the attempt really waited and was not refused at once; it leaves 50
  // ms of slack below the 300 ms timeout.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));  // far from the 15 s of the closing handshake
}

class WebSocketTlsTest : public WebSocketTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees empty certificate
    // fields.
    if (!testing_support::haveProgram("openssl")) GTEST_SKIP() << "the openssl command is not installed";
    certificates_ = testing_support::makeTestCertificates(dir_);
  }
  platform::WebSocketServerOptions tlsServer() const {
    platform::WebSocketServerOptions options;
    options.certificateChain = certificates_.serverChain;
    options.privateKey = certificates_.serverKey;
    return options;
  }
  // Adds the test authority to what the client accepts; without these options the server's
  // certificate has no known issuer.
  platform::WebSocketClientOptions trusting() const {
    platform::WebSocketClientOptions options;
    options.extraCertificateAuthorities = certificates_.authority;
    return options;
  }

  // The certificates are made in this directory, so it is a member and lasts for the whole test.
  testing_support::TempDir dir_;
  testing_support::TestCertificates certificates_;
};

TEST_F(WebSocketTlsTest, TrustedAuthorityOpensForEveryNameOfTheCertificate) {
  EchoServer server(pool_, tlsServer());
  // One host is a DNS name and the other an IP address, which are matched against different kinds
  // of certificate entries.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto socket = open(server.url("wss", host), trusting());
    EXPECT_EQ(roundTrip(*socket, {"secret", false}).data, "secret") << host;
  }
}

TEST_F(WebSocketTlsTest, VerificationFailuresRefuseTheConnection) {
  EchoServer server(pool_, tlsServer());
  // Unknown authority.
  try {
    // The client options are left at their defaults, so the test authority is unknown and the TLS
    // handshake must fail on the certificate.
    open(server.url("wss"));
    FAIL() << "an unknown authority was trusted";
  } catch (const WebSocketError& error) {
    EXPECT_NE(std::string(error.what()).find("certificate verify failed"), std::string::npos) << error.what();
  }
  // Plain WebSocket to a TLS server.
  EXPECT_THROW(open(server.url("ws")), WebSocketError);
  // Known authority, but an address the certificate does not name.
  auto elsewhere = tlsServer();
  // This address is also on the loopback interface, and the client below trusts the authority. The
  // server can be reached and its chain is accepted, which leaves the address mismatch as the
  // reason for the refusal.
  elsewhere.address = "127.0.0.2";
  EchoServer other(pool_, elsewhere);
  EXPECT_THROW(open(other.url("wss", "127.0.0.2"), trusting()), WebSocketError);
}

TEST(WebSocketURL, Parse) {
  struct Case {
    std::string text;
    bool valid;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string hostHeader;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8080/zezudazudo/signal", true, "127.0.0.1", 8080, "/zezudazudo/signal", "127.0.0.1:8080"},
      {"wss://example.org/zezudazudo/signal?x=1", true, "example.org", 443, "/zezudazudo/signal?x=1", "example.org"},
      {"WSS://example.org", true, "example.org", 443, "/", "example.org"},
      {"ws://[::1]:9/", true, "::1", 9, "/", "[::1]:9"},
      {"ws://[::1]", true, "::1", 80, "/", "[::1]"},
      {"ws://localhost?q", true, "localhost", 80, "/?q", "localhost"},
      {"http://example.org/", false, "", 0, "", ""},
      {"ws:/example.org", false, "", 0, "", ""},
      {"ws://", false, "", 0, "", ""},
      {"ws://:80/", false, "", 0, "", ""},
      {"ws://host:0/", false, "", 0, "", ""},
      {"ws://host:65536/", false, "", 0, "", ""},
      {"ws://host:8x/", false, "", 0, "", ""},
      {"ws://user@host/", false, "", 0, "", ""},
      {"ws://host/#fragment", false, "", 0, "", ""},
      {"ws://[::1/", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto url = platform::WebSocketURL::parse(c.text);
    // A fatal assertion, because the checks below read the parsed value; refused texts have no
    // parts to compare and skip them.
    ASSERT_EQ(url.has_value(), c.valid) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->hostHeader(), c.hostHeader) << c.text;
  }
}

}  // namespace
