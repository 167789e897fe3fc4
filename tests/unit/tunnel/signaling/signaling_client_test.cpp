#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "support/async.h"
#include "support/child_process.h"
#include "tunnel/signaling/signaling_client.h"
#include "tunnel/tunnel_error.h"
#include "unit/tunnel/signaling/scripted_server.h"

namespace {

namespace asio = boost::asio;
using testing_support::ScriptedServer;
using tunnel::SignalingClient;
using Socket = ScriptedServer::Socket;

// What the client told its handlers, in order.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> messages;             // "from|payload"
  std::vector<std::optional<std::string>> closes;  // none for a close without error

  SignalingClient::MessageHandler onMessage() {
    return [this](SignalingClient::Incoming incoming) {
      std::lock_guard lock(mutex);
      messages.push_back(incoming.from + "|" + incoming.body.payload);
    };
  }
  SignalingClient::CloseHandler onClose() {
    return [this](std::exception_ptr error) {
      std::optional<std::string> text;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = e.what();
        }
      }
      std::lock_guard lock(mutex);
      closes.push_back(text);
    };
  }
  std::vector<std::optional<std::string>> closeReports() {
    std::lock_guard lock(mutex);
    return closes;
  }
  std::vector<std::string> messageReports() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

class SignalingClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<SignalingClient> makeClient(const platform::Url& url) {
    return SignalingClient::make(url, identity_, {pool_.context().get_executor(), {}});
  }
  // The welcome's UDP service as "host:port", or the text of the error connect threw.
  std::string connect(const std::shared_ptr<SignalingClient>& client, Reports& reports) {
    auto work = [&]() -> asio::awaitable<std::string> {
      try {
        const auto udp = co_await client->connect(reports.onMessage(), reports.onClose());
        co_return udp.host + ":" + std::to_string(udp.port);
      } catch (const tunnel::TunnelError& error) {
        co_return std::string(error.what());
      }
    };
    return testing_support::runAwaitable(strand_, work());
  }

  platform::IoPool pool_{2};
  platform::Strand strand_ = pool_.makeStrand();
  tunnel::DeviceIdentity identity_;
};

// A message envelope from a made-up sender, padded with an unknown key to `size` bytes.
std::string messageFrame(const std::string& payload, std::size_t size = 0) {
  nlohmann::ordered_json frame = {{"type", "message"}, {"from", "sender"}, {"body", {{"payload", payload}, {"signature", "sig"}}}};
  if (size) {
    frame["pad"] = "";
    const auto base = frame.dump().size();
    frame["pad"] = std::string(size - base, 'p');
  }
  return frame.dump();
}

TEST_F(SignalingClientTest, LoginAgainstScriptedServers) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Socket)> script;
    std::string expected;  // "host:port" or the error text
  };
  auto secondFrame = [](std::string frame, bool binary = false) {
    return [frame, binary](Socket socket) -> asio::awaitable<void> {
      co_await ScriptedServer::challenge(socket);
      co_await ScriptedServer::sendText(socket, frame, binary);
    };
  };
  auto firstFrame = [](std::string frame) {
    return [frame](Socket socket) -> asio::awaitable<void> { co_await ScriptedServer::sendText(socket, frame); };
  };
  const std::vector<Case> cases = {
      {"welcome first", firstFrame(R"({"type":"welcome","udpHost":"h","udpPort":1})"), "Signaling: unexpected welcome"},
      {"challenge without nonce", firstFrame(R"({"type":"challenge"})"), "Signaling: unexpected challenge"},
      {"nonce that is not base64url", firstFrame(R"({"type":"challenge","nonce":"a b"})"), "Signaling: unexpected challenge"},
      {"not JSON", firstFrame("hello?"), ""},
      {"no type", firstFrame(R"({"nonce":"AAAA"})"), ""},
      {"port 65536", secondFrame(R"({"type":"welcome","udpHost":"h","udpPort":65536})"), "Signaling: not welcomed"},
      {"port -1", secondFrame(R"({"type":"welcome","udpHost":"h","udpPort":-1})"), "Signaling: not welcomed"},
      {"no host", secondFrame(R"({"type":"welcome","udpPort":3478})"), "Signaling: not welcomed"},
      {"error instead", secondFrame(R"({"type":"error","code":"unauthorized"})"), "Signaling: not welcomed"},
      {"port as text", secondFrame(R"({"type":"welcome","udpHost":"h","udpPort":"3478"})"), ""},
      {"port 0", secondFrame(R"({"type":"welcome","udpHost":"stun.local","udpPort":0})"), "stun.local:0"},
      {"binary welcome", secondFrame(R"({"type":"welcome","udpHost":"h","udpPort":9,"extra":[1]})", true), "h:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(pool_, c.script);
    Reports reports;
    auto client = makeClient(server.url());
    const auto result = connect(client, reports);
    const bool welcomed = result.find("Signaling: ") != 0;
    if (c.expected.empty()) {
      // A frame that is no envelope: the decoder's own words follow the prefix.
      EXPECT_EQ(result.rfind("Signaling: ", 0), 0u) << result;
      EXPECT_GT(result.size(), std::string("Signaling: ").size());
    } else {
      EXPECT_EQ(result, c.expected);
    }
    if (welcomed) {
      EXPECT_EQ(client->udp().has_value(), true);
      client->close();
      EXPECT_EQ(reports.closeReports(), (std::vector<std::optional<std::string>>{std::nullopt}));
    } else {
      // A failed login is reported once, by connect's error, never also to the close handler.
      EXPECT_TRUE(reports.closeReports().empty());
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return !server.closeCodes().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(server.closeCodes().front(), platform::websocket_close::normal);
  }
}

// The hello carries the device's keys and a signature over the label and the nonce.
TEST_F(SignalingClientTest, HelloIsSignedOverTheLabelAndTheNonce) {
  // The hello reaches this thread through the socket, which the thread sanitizer cannot see.
  std::mutex mutex;
  std::string hello;
  platform::Bytes nonce = platform::randomBytes(24);
  ScriptedServer server(pool_, [&](Socket socket) -> asio::awaitable<void> {
    co_await ScriptedServer::sendText(socket, R"({"type":"challenge","nonce":")" + platform::base64URLEncode(nonce) + "\"}");
    const auto received = co_await socket->receive();
    {
      std::lock_guard lock(mutex);
      hello = received.data;
    }
    co_await ScriptedServer::sendText(socket, R"({"type":"welcome","udpHost":"h","udpPort":1})");
  });
  Reports reports;
  auto client = makeClient(server.url());
  ASSERT_EQ(connect(client, reports), "h:1");
  std::unique_lock lock(mutex);
  const auto json = nlohmann::json::parse(hello);
  lock.unlock();
  EXPECT_EQ(json.size(), 5u);
  EXPECT_EQ(json["type"], "hello");
  EXPECT_EQ(json["device"], identity_.deviceID());
  EXPECT_EQ(platform::base64URLDecode(json["signing"].get<std::string>()), identity_.publicKeys().signing);
  EXPECT_EQ(platform::base64URLDecode(json["agreement"].get<std::string>()), identity_.publicKeys().agreement);
  platform::Bytes signedBytes = platform::toBytes("zezudazudo-signal-v1:");
  platform::append(signedBytes, nonce);
  const auto signature = platform::base64URLDecode(json["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  EXPECT_TRUE(identity_.publicKeys().verify(*signature, signedBytes));
  client->close();
}

TEST_F(SignalingClientTest, ReceiveLoopDispatchesAndSurvivesMalformedBodies) {
  ScriptedServer server(pool_, [](Socket socket) -> asio::awaitable<void> {
    co_await ScriptedServer::logIn(socket);
    co_await ScriptedServer::sendText(socket, R"({"type":"message","from":"sender"})");  // no body: ignored
    co_await ScriptedServer::sendText(socket, R"({"type":"message","from":"x","body":{"payload":1}})");  // dropped
    co_await ScriptedServer::sendText(socket, R"({"type":"something-new","ref":"r"})");  // unknown type: ignored
    co_await ScriptedServer::sendText(socket, R"({"type":"error","code":"offline"})");   // no ref: ignored
    co_await ScriptedServer::sendText(socket, messageFrame("binary"), true);
    co_await ScriptedServer::sendText(socket, messageFrame("largest", 65536));
    co_await ScriptedServer::sendText(socket, messageFrame("last"));
  });
  Reports reports;
  auto client = makeClient(server.url());
  ASSERT_EQ(connect(client, reports), "127.0.0.1:3478");
  ASSERT_TRUE(testing_support::waitUntil([&] { return reports.messageReports().size() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(reports.messageReports(), (std::vector<std::string>{"sender|binary", "sender|largest", "sender|last"}));
  EXPECT_TRUE(reports.closeReports().empty());
  client->close();
}

// Frames that end the connection: the close handler gets the error, a pending request fails
// with "closed", and the socket is left for the release to close.
TEST_F(SignalingClientTest, ConnectionEndingFrames) {
  struct Case {
    const char* name;
    std::string frame;
    std::string expectedPrefix;
    std::optional<std::uint16_t> serverSees;  // not checked when none
    bool withPendingRequest;
  };
  const std::vector<Case> cases = {
      // The client fails this connection at once, so the server may see a reset, not its 1009.
      {"one byte over the limit", messageFrame("big", 65537), "", std::nullopt, false},
      // One case with a pending request is enough to see it fail as closed.
      {"not JSON", "not json", "", platform::websocket_close::goingAway, true},
      {"replaced with ref", R"({"type":"error","code":"replaced","ref":"abc"})", "Signaling: replaced",
       platform::websocket_close::goingAway, false},
      {"replaced", R"({"type":"error","code":"replaced"})", "Signaling: replaced", platform::websocket_close::goingAway,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(pool_, [c](Socket socket) -> asio::awaitable<void> {
      co_await ScriptedServer::logIn(socket);
      if (c.withPendingRequest) co_await socket->receive();  // the client's relay request
      co_await ScriptedServer::sendText(socket, c.frame);
    });
    Reports reports;
    {
      auto client = makeClient(server.url());
      ASSERT_EQ(connect(client, reports), "127.0.0.1:3478");
      if (c.withPendingRequest) {
        std::string relayError;
        try {
          testing_support::runAwaitable(strand_, client->requestRelay());
        } catch (const tunnel::TunnelError& error) {
          relayError = error.what();
        }
        EXPECT_EQ(relayError, "The tunnel closed");
      }
      ASSERT_TRUE(testing_support::waitUntil([&] { return !reports.closeReports().empty(); }, std::chrono::seconds(5)));
      const auto closes = reports.closeReports();
      ASSERT_EQ(closes.size(), 1u);
      ASSERT_TRUE(closes[0].has_value());
      if (!c.expectedPrefix.empty()) {
        EXPECT_EQ(*closes[0], c.expectedPrefix);
      }
      // After the end, close() neither reports again nor sends a close frame.
      client->close();
      EXPECT_EQ(reports.closeReports().size(), 1u);
    }
    // Released: the socket goes away with 1001.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !server.closeCodes().empty(); }, std::chrono::seconds(10)));
    if (c.serverSees) {
      EXPECT_EQ(server.closeCodes().front(), c.serverSees);
    }
  }
}

TEST_F(SignalingClientTest, CloseTwiceSendsOneCloseFrameAndReportsOnce) {
  ScriptedServer server(pool_, ScriptedServer::logIn);
  Reports reports;
  auto client = makeClient(server.url());
  ASSERT_EQ(connect(client, reports), "127.0.0.1:3478");
  client->close();
  client->close();
  ASSERT_TRUE(testing_support::waitUntil([&] { return !server.closeCodes().empty(); }, std::chrono::seconds(5)));
  // A relay request does not look at the closed flag: its send fails on the closed socket at
  // once, well before the request's 5 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(testing_support::runAwaitable(strand_, client->requestRelay()), platform::WebSocketError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  client.reset();
  EXPECT_EQ(server.closeCodes(), (std::vector<std::optional<std::uint16_t>>{platform::websocket_close::normal}));
  EXPECT_EQ(reports.closeReports(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// A client closed before it has a socket never logs in.
TEST_F(SignalingClientTest, ClosedBeforeConnectNeverLogsIn) {
  std::atomic<bool> contacted{false};
  ScriptedServer server(pool_, [&](Socket socket) -> asio::awaitable<void> {
    contacted = true;
    co_await ScriptedServer::logIn(socket);
  });
  Reports reports;
  auto client = makeClient(server.url());
  client->close();
  EXPECT_EQ(connect(client, reports), "The tunnel closed");
  EXPECT_FALSE(contacted);
  EXPECT_TRUE(reports.closeReports().empty());
  // Requests of a client that never connected fail as closed.
  EXPECT_THROW(testing_support::runAwaitable(strand_, client->requestRelay()), tunnel::TunnelError);
}

TEST_F(SignalingClientTest, SocketFailureIsASignalingError) {
  std::uint16_t freePort = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    freePort = probe.local_endpoint().port();
  }
  Reports reports;
  auto client = makeClient(*platform::Url::parse("ws://127.0.0.1:" + std::to_string(freePort) + "/"));
  const auto result = connect(client, reports);
  // The socket's own reason, not a vaguer "closed" or "disconnected".
  EXPECT_EQ(result.rfind("Signaling: ", 0), 0u) << result;
  EXPECT_NE(result.find("refused"), std::string::npos) << result;
  EXPECT_TRUE(reports.closeReports().empty());
}

}  // namespace
