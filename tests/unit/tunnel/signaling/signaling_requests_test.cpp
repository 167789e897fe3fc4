/*
 * Drives SignalingClient and pairing-code lookups through real and scripted servers, and checks
 * how each request ends: with an answer, a named error, a time-out or a cancellation. The test
 * thread blocks in runAwaitable while client coroutines start on one strand and the servers work
 * on the same thread pool. State shared between a test and those coroutines is therefore atomic or
 * guarded by a mutex, and the tests wait for flags or log lines before looking at results. A
 * client has to finish its login before it can send a request, so the fixture hands out clients
 * that are already logged in.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/cancellation.h"
#include "platform/clocks.h"
#include "platform/uuid.h"
#include "signaling-server/signaling_server.h"
#include "support/async.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "tunnel/signaling/pairing_code_error.h"
#include "tunnel/signaling/signaling_client.h"
#include "tunnel/tunnel_error.h"
#include "unit/tunnel/signaling/scripted_server.h"

namespace {

namespace asio = boost::asio;
using testing_support::ScriptedServer;
using testing_support::runAwaitable;
using tunnel::PairingCodeError;
using tunnel::SignalingClient;
using tunnel::TunnelError;
using Socket = ScriptedServer::Socket;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A time-out ends its request no earlier than its time and, on a busy machine, a little
// later; an answer ends it well before any time-out.
void expectTook(double took, double expected) {
  // The tables write an immediate end as a literal 0, so the exact comparison holds. The 2 s bound
  // stays well under the 5 s time-out of the tabled requests, so an ended request cannot be
  // mistaken for one that timed out.
  if (expected == 0) {
    EXPECT_LT(took, 2.0);
  } else {
    // For an expected 5 s this accepts from 4.95 s up to, but not including, 6.5 s.
    EXPECT_GE(took, expected - 0.05);
    EXPECT_LT(took, expected + 1.5);
  }
}

// The log callback of each server captures this fixture, so a server must be destroyed before it.
// The tests keep their servers as locals, which ends them before the members go.
class SignalingRequestsTest : public ::testing::Test {
 protected:
  // Returns only once the login is done, and a failed login comes out as the exception of connect.
  // Leaving out the identity gives a default-constructed one, which the tests count on to differ
  // from any other.
  std::shared_ptr<SignalingClient> connected(const platform::Url& url, tunnel::DeviceIdentity identity = {},
                                             SignalingClient::MessageHandler onMessage = {},
                                             platform::WebSocketClientOptions webSocket = {}) {
    auto client = SignalingClient::make(url, std::move(identity), {pool_.context().get_executor(), webSocket});
    // Calling an empty std::function throws, so a missing handler becomes one that drops its
    // message. The lambda converts to the type of onMessage, which gives both branches one type.
    auto handler = onMessage ? std::move(onMessage) : [](SignalingClient::Incoming) {};
    runAwaitable(strand_, client->connect(std::move(handler), [](std::exception_ptr) {}));
    return client;
  }
  // Takes the options by value because it overwrites their two logging fields; anything else a
  // test sets, such as limits, host or certificates, reaches the server as given.
  std::unique_ptr<signaling_server::Server> startServer(signaling_server::Options options = {}) {
    options.logEveryEvent = true;  // the tests look for the lines of single events
    options.log = [this](const std::string& line) {
      // The server may log from a pool thread while the test thread searches the lines in
      // logged(), hence the lock on both sides.
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    };
    return std::make_unique<signaling_server::Server>(pool_.context().get_executor(), options);
  }
  // Looks once and does not wait. A test that may run ahead of the server has to wrap the call in
  // waitUntil.
  bool logged(const std::string& start) {
    std::lock_guard lock(logMutex_);
    for (const auto& line : log_) {
      // rfind with position 0 can only match at the beginning, so this is a prefix test: "offline
      // " finds "offline abc" but not "now offline abc".
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }
  // Each call draws 16 new random bytes, so two invitations of one identity differ. A test that
  // registers and later revokes must keep the same object. The URL has to parse, since the result
  // is dereferenced unchecked.
  tunnel::PairingInvitation invitationOf(const tunnel::DeviceIdentity& identity, const std::string& url) {
    return tunnel::PairingInvitation(identity.publicKeys(), platform::randomBytes(16), *platform::Url::parse(url),
                                     "Test Mac", "mac");
  }

  // What the servers' coroutines touch outlives the pool, which is stopped first.
  std::mutex logMutex_;
  std::vector<std::string> log_;
  platform::IoPool pool_{3};
  platform::Strand strand_ = pool_.makeStrand();
};

// Builds an unsigned offer with a new id for each call; signing is left to the client's send.
tunnel::TunnelMessage messageTo(const std::string& from, const std::string& to) {
  tunnel::TunnelMessage message;
  message.kind = tunnel::TunnelMessage::Kind::offer;
  message.from = from;
  message.to = to;
  message.time = platform::wallTime();
  message.id = platform::randomUUID();
  // An empty list is not the same as no list: it is written out as [] and must come back as a list
  // for the whole-message comparison to hold.
  message.candidates = std::vector<tunnel::Candidate>{};
  return message;
}

// A server that logs the client in and answers its first request with `reply`, "REF" in it
// standing for the request's ref; an empty reply swallows the request.
ScriptedServer::Script answerFirstRequest(std::string reply) {
  return [reply](Socket socket) -> asio::awaitable<void> {
    co_await ScriptedServer::logIn(socket);
    // logIn has already consumed the login exchange, so the next frame is the client's first
    // request.
    const auto request = nlohmann::json::parse((co_await socket->receive()).data);
    // The script ends here without closing the connection itself. The tables expect the client to
    // wait out its full time after this.
    if (reply.empty()) co_return;
    std::string text = reply;
    // Only the first "REF" is replaced, and the search is case-sensitive, so the key "ref" is left
    // alone. The ref stands before any invitation in the replies, so link text cannot be hit. A
    // reply without "REF" would make replace throw.
    text.replace(text.find("REF"), 3, request["ref"].get<std::string>());
    co_await ScriptedServer::sendText(socket, text);
  };
}

// Follows a message from phone to Mac, then one to an absent device, then a login that displaces
// another with the same identity.
TEST_F(SignalingRequestsTest, ForwardingThroughTheServer) {
  auto server = startServer();
  const auto url = *platform::Url::parse(server->url());
  tunnel::DeviceIdentity macIdentity, phoneIdentity;
  std::mutex mutex;
  std::vector<SignalingClient::Incoming> received;
  auto mac = connected(url, macIdentity, [&](SignalingClient::Incoming incoming) {
    // The handler runs on the client's side of the pool while the test thread polls the same
    // vector, so both take the mutex.
    std::lock_guard lock(mutex);
    received.push_back(std::move(incoming));
  });
  auto phone = connected(url, phoneIdentity);

  const auto message = messageTo(phoneIdentity.deviceID(), macIdentity.deviceID());
  std::atomic<int> offline{0};
  runAwaitable(strand_, phone->send(message, [&] { ++offline; }));
  ASSERT_TRUE(testing_support::waitUntil([&] { std::lock_guard lock(mutex); return !received.empty(); }, std::chrono::seconds(5)));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received[0].from, phoneIdentity.deviceID());
    // The body must verify against the phone's keys and equal the sent message in every field, so
    // this covers signing, forwarding and decoding together.
    EXPECT_EQ(tunnel::TunnelMessage::verified(received[0].body, phoneIdentity.publicKeys()), message);
  }

  // An absent addressee: the server says "offline" and the callback runs once.
  const auto lost = messageTo(phoneIdentity.deviceID(), tunnel::DeviceIdentity().deviceID());
  runAwaitable(strand_, phone->send(lost, [&] { ++offline; }));
  ASSERT_TRUE(testing_support::waitUntil([&] { return offline == 1; }, std::chrono::seconds(5)));
  // There is no wait here: by the time the phone has its notice, the server's line must already be
  // in the log.
  EXPECT_TRUE(logged("offline "));

  // A second login with the Mac's identity replaces the first.
  std::atomic<bool> replaced{false};
  // Three clients share this identity. The earlier mac is still logged in, so connecting first
  // displaces that one, and connecting macAgain then displaces first. The order of the connect
  // calls decides this, not the order of the declarations.
  auto macAgain = SignalingClient::make(url, macIdentity, {pool_.context().get_executor(), {}});
  auto first = SignalingClient::make(url, macIdentity, {pool_.context().get_executor(), {}});
  std::string firstEnd;
  std::mutex endMutex;
  runAwaitable(strand_, first->connect([](SignalingClient::Incoming) {}, [&](std::exception_ptr error) {
    try {
      // The reason for the end arrives as an exception_ptr, which has to be rethrown to read its
      // text. A null pointer would leave the flag unset, and the wait below would fail.
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::lock_guard lock(endMutex);
      firstEnd = e.what();
      // Set after firstEnd is written, so a test thread that sees the flag will find the text once
      // it gets the mutex.
      replaced = true;
    }
  }));
  runAwaitable(strand_, macAgain->connect([](SignalingClient::Incoming) {}, [](std::exception_ptr) {}));
  ASSERT_TRUE(testing_support::waitUntil([&] { return replaced.load(); }, std::chrono::seconds(5)));
  std::lock_guard lock(endMutex);
  EXPECT_EQ(firstEnd, "Signaling: replaced");
}

TEST_F(SignalingRequestsTest, RelayTicketFromTheServer) {
  auto server = startServer();
  auto client = connected(*platform::Url::parse(server->url()));
  const auto ticket = runAwaitable(strand_, client->requestRelay());
  // The ticket leads to the relay's UDP port, which the server reports apart from the port of its
  // WebSocket URL.
  EXPECT_EQ(ticket.server, "127.0.0.1");
  EXPECT_EQ(ticket.port, server->udpPort());
  EXPECT_EQ(ticket.session.size(), 16u);
}

// Replies the client must not accept, and what the relay request ends with, when.
TEST_F(SignalingRequestsTest, RelayRepliesAndTheirTimes) {
  struct Case {
    const char* name;
    std::string reply;  // "REF" is replaced by the request's ref
    std::string expected;
    double seconds;
  };
  // A reply that cannot be used is ignored and the request runs on to its 5 s time-out. An error
  // reply ends it at once, with its code after "Signaling: ", so "no-relay" gives "Signaling:
  // no-relay", and a missing code reads as "error". The code "offline" is the exception: it
  // belongs to sent messages and leaves a relay request waiting.
  const std::vector<Case> cases = {
      {"session not base64url", R"({"type":"relay","ref":"REF","session":"***","udpHost":"h","udpPort":1})", "Timed out", 5},
      {"port out of range", R"({"type":"relay","ref":"REF","session":"AAAA","udpHost":"h","udpPort":70000})", "Timed out", 5},
      {"offline is not for relays", R"({"type":"error","code":"offline","ref":"REF"})", "Timed out", 5},
      {"error without code", R"({"type":"error","ref":"REF"})", "Signaling: error", 0},
      {"error with code", R"({"type":"error","code":"no-relay","ref":"REF"})", "Signaling: no-relay", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script answers a single request, so each case needs its own server and client.
    ScriptedServer server(pool_, answerFirstRequest(c.reply));
    auto client = connected(server.url());
    // Started after the login, so that only the request itself is timed.
    const auto start = Clock::now();
    // Stays empty if a ticket is returned, which then fails the comparison with any expected
    // error.
    std::string result;
    try {
      runAwaitable(strand_, client->requestRelay());
    } catch (const TunnelError& error) {
      result = error.what();
    }
    EXPECT_EQ(result, c.expected);
    expectTook(secondsSince(start), c.seconds);
    client->close();
  }
}

TEST_F(SignalingRequestsTest, PairingCodesRegisterLookUpAndRevoke) {
  signaling_server::Options options;
  // Low enough that three lookups use up the allowance and the fourth must be refused.
  options.codes.lookupsPerConnection = 3;
  auto server = startServer(options);
  const std::string url = server->url();
  tunnel::DeviceIdentity mac;
  auto host = connected(*platform::Url::parse(url), mac);
  // The link names another server; the lookup answers with the URL it used.
  const auto invitation = invitationOf(mac, "wss://elsewhere.example/zezudazudo/signal");
  const auto code = runAwaitable(strand_, host->registerPairingCode(invitation));
  EXPECT_EQ(code.digits().size(), 9u);

  const auto lookupURL = *platform::Url::parse("ws://localhost:" + std::to_string(server->port()) + "/zezudazudo/signal");
  // This lookup connects on its own to lookupURL, so it takes nothing from the allowance of the
  // seeker's connection below.
  const auto found = runAwaitable(strand_, code.invitation(lookupURL));
  auto expected = invitation;
  // The invitation found may differ from the registered one in this field alone; keys, random
  // bytes and names must come back unchanged.
  expected.signalingURL = lookupURL;
  EXPECT_EQ(found, expected);

  // Unknown codes, then the per-connection limit, on one client.
  auto seeker = connected(*platform::Url::parse(url));
  // The server picks the code, so the unknown one is chosen to differ from it: 000000000, or
  // 000000001 should the server have picked 000000000.
  const auto unknown = *tunnel::PairingCode::parse(code.digits() == "000000000" ? "000000001" : "000000000");
  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i) {
    try {
      // The first round asks for the unknown code and the next two for the real one. The failed
      // lookup counts towards the limit of three as well, which is why the fourth is refused.
      runAwaitable(strand_, seeker->lookupPairingCode(i == 0 ? unknown : code));
      outcomes.push_back("found");
    } catch (const PairingCodeError& error) {
      outcomes.push_back(error.what());
    }
  }
  // If this lookup succeeded, nothing would be added and the list would end with three entries
  // instead of four.
  try {
    runAwaitable(strand_, seeker->lookupPairingCode(code));
  } catch (const PairingCodeError& error) {
    outcomes.push_back(error.what());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"invalidOrExpired", "found", "found", "rateLimited"}));

  // Withdrawn by its owner, the code is gone.
  runAwaitable(strand_, host->revokePairingCode(invitation));
  // The next lookup goes over another connection and could overtake the revocation, so the test
  // first waits until the server has carried it out.
  ASSERT_TRUE(testing_support::waitUntil([&] { return logged("pair-revoke withdrew"); }, std::chrono::seconds(5)));
  EXPECT_THROW(runAwaitable(strand_, code.invitation(lookupURL)), PairingCodeError);

  // A device cannot publish a code for another device's link.
  EXPECT_THROW(runAwaitable(strand_, seeker->registerPairingCode(invitation)), PairingCodeError);
}

TEST_F(SignalingRequestsTest, LookupCodeExpires) {
  signaling_server::Options options;
  // The code lives for 0.3 s and the test sleeps for 0.4 s, which leaves 0.1 s of margin.
  options.codes.codeLifetime = 0.3;
  auto server = startServer(options);
  tunnel::DeviceIdentity mac;
  auto host = connected(*platform::Url::parse(server->url()), mac);
  const auto code = runAwaitable(strand_, host->registerPairingCode(invitationOf(mac, server->url())));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  try {
    runAwaitable(strand_, code.invitation(*platform::Url::parse(server->url())));
    FAIL() << "an expired code was found";
  } catch (const PairingCodeError& error) {
    // An expired code is reported just like one that never existed.
    EXPECT_EQ(error.kind(), PairingCodeError::Case::invalidOrExpired);
  }
}

// Pairing replies as a scripted server sends them.
TEST_F(SignalingRequestsTest, PairingRepliesAndTheirTimes) {
  struct Case {
    const char* name;
    bool lookup;
    std::string reply;  // empty: swallowed
    std::string expected;
    double seconds;
  };
  tunnel::DeviceIdentity mac;
  // This address is never contacted. It only has to differ from the scripted server's URL, so that
  // the replacement of the URL in a found invitation can be seen.
  const auto link = invitationOf(mac, "ws://127.0.0.1:1/").link().text();
  // A rate-limited code decides before the invitation is read, and a link that does not parse
  // counts as invalidOrExpired. Either reply type can complete a lookup. Separators are dropped
  // from a code, so "123-456 789" becomes 123456789, while the eight digits of "12345678" fail at
  // once. A time-out reads as "unavailable", and an error reply does not shorten it, unlike for a
  // relay request.
  const std::vector<Case> cases = {
      {"rate-limited wins over an invitation", true,
       R"({"type":"pair-result","ref":"REF","code":"rate-limited","invitation":")" + link + "\"}", "rateLimited", 0},
      {"invitation that does not parse", true, R"({"type":"pair-result","ref":"REF","invitation":"zezudazudo://pair?v=2"})",
       "invalidOrExpired", 0},
      {"swallowed lookup", true, "", "unavailable", 5},
      {"pair-code completes a lookup", true, R"({"type":"pair-code","ref":"REF","invitation":")" + link + "\"}", "found", 0},
      {"code in groups", false, R"({"type":"pair-code","ref":"REF","code":"123-456 789"})", "123456789", 0},
      {"code that is not nine digits", false, R"({"type":"pair-code","ref":"REF","code":"12345678"})", "unavailable", 0},
      {"error does not end a pairing request", false, R"({"type":"error","ref":"REF"})", "unavailable", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(pool_, answerFirstRequest(c.reply));
    auto client = connected(server.url());
    const auto start = Clock::now();
    std::string result;
    try {
      if (c.lookup) {
        const auto found = runAwaitable(strand_, client->lookupPairingCode(*tunnel::PairingCode::parse("111222333")));
        // The link in the reply says port 1, so a match with server.url() shows that the client
        // put in the URL it had asked.
        result = found.signalingURL == server.url() ? "found" : "wrong URL";
      } else {
        // The client logged in with an identity other than mac's and still sends the registration:
        // whether the invitation belongs to the device is for the server to judge, not the client.
        result = runAwaitable(strand_, client->registerPairingCode(invitationOf(mac, "ws://127.0.0.1:1/"))).digits();
      }
    } catch (const PairingCodeError& error) {
      result = error.what();
    }
    EXPECT_EQ(result, c.expected);
    expectTook(secondsSince(start), c.seconds);
    client->close();
  }
}

// Cancels a registration that is waiting for its reply, then lets the reply arrive late, and last
// registers on a closed client.
TEST_F(SignalingRequestsTest, CancellingARegistrationEndsItAtOnce) {
  std::atomic<bool> asked{false}, replied{false};
  ScriptedServer server(pool_, [&](Socket socket) -> asio::awaitable<void> {
    co_await ScriptedServer::logIn(socket);
    const auto request = nlohmann::json::parse((co_await socket->receive()).data);
    asked = true;
    const auto executor = co_await asio::this_coro::executor;
    // The reply comes 2 s after the request while the cancellation must end within 1 s, so the two
    // ends cannot be confused.
    asio::steady_timer pause(executor, std::chrono::seconds(2));
    co_await pause.async_wait(asio::use_awaitable);
    co_await ScriptedServer::sendText(socket, R"({"type":"pair-code","code":"123456789","ref":")" +
                                                  request["ref"].get<std::string>() + "\"}");
    replied = true;
  });
  tunnel::DeviceIdentity mac;
  auto client = connected(server.url(), mac);
  asio::cancellation_signal cancel;
  // Binding the slot to the completion token lets an emit on the signal reach the spawned
  // coroutine. The signal has to outlive the operation, so it is declared before the future.
  auto future = asio::co_spawn(strand_, testing_support::asOptional(client->registerPairingCode(invitationOf(mac, "ws://127.0.0.1:1/"))),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Cancelling before the request reached the server would test another path, so the test waits
  // until the script has read it.
  ASSERT_TRUE(testing_support::waitUntil([&] { return asked.load(); }, std::chrono::seconds(10)));
  const auto start = Clock::now();
  // A cancellation signal is not thread-safe. The emit is posted to the strand that runs the
  // coroutine, so the two cannot overlap.
  asio::post(strand_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    future.get();
    FAIL() << "the cancelled registration returned a code";
  } catch (const std::exception& error) {
    EXPECT_TRUE(platform::isCancellation(error)) << error.what();
  }
  EXPECT_LT(secondsSince(start), 1.0);
  // The late reply finds no waiter; the client stays usable and open.
  ASSERT_TRUE(testing_support::waitUntil([&] { return replied.load(); }, std::chrono::seconds(3)));
  // No close code means that the client did not treat the unexpected reply as a reason to drop the
  // connection.
  EXPECT_FALSE(server.closeCodes().size());

  // On a closed client a registration fails at once as closed.
  client->close();
  try {
    runAwaitable(strand_, client->registerPairingCode(invitationOf(mac, "ws://127.0.0.1:1/")));
    FAIL();
  } catch (const TunnelError& error) {
    // A closed client gives a TunnelError, not a PairingCodeError, so callers must be ready for
    // both types.
    EXPECT_EQ(error.kind(), TunnelError::Case::closed);
  }
}

// An offline notice that comes after the callback's 10 s calls nothing.
TEST_F(SignalingRequestsTest, LateOfflineNoticeCallsNothing) {
  ScriptedServer server(pool_, [](Socket socket) -> asio::awaitable<void> {
    co_await ScriptedServer::logIn(socket);
    const auto sent = nlohmann::json::parse((co_await socket->receive()).data);
    const auto executor = co_await asio::this_coro::executor;
    // One second beyond the callback's lifetime, so the notice is surely late.
    asio::steady_timer pause(executor, std::chrono::seconds(11));
    co_await pause.async_wait(asio::use_awaitable);
    co_await ScriptedServer::sendText(socket, R"({"type":"error","code":"offline","ref":")" +
                                                  sent["ref"].get<std::string>() + "\"}");
    // Frames of one connection arrive in order, so once this message is handled the notice before
    // it has been handled too. Without it, a count of zero could just mean that the notice had not
    // arrived yet. Its empty payload and signature also show that the handler receives bodies
    // unverified.
    co_await ScriptedServer::sendText(socket, R"({"type":"message","from":"done","body":{"payload":"","signature":""}})");
  });
  tunnel::DeviceIdentity phone;
  std::atomic<bool> done{false};
  auto client = connected(server.url(), phone, [&](SignalingClient::Incoming) { done = true; });
  std::atomic<int> offline{0};
  runAwaitable(strand_, client->send(messageTo(phone.deviceID(), "absent"), [&] { ++offline; }));
  // The script needs 11 s before it sends anything, so 15 s leaves room for a slow machine.
  ASSERT_TRUE(testing_support::waitUntil([&] { return done.load(); }, std::chrono::seconds(15)));
  EXPECT_EQ(offline, 0);
  client->close();
}

// Plain ws only to the loopback names; anything refused opens no connection at all.
TEST_F(SignalingRequestsTest, LookupURLRule) {
  auto server = startServer();
  const auto port = std::to_string(server->port());
  signaling_server::Options v6;
  v6.host = "::1";
  auto serverV6 = startServer(v6);
  tunnel::DeviceIdentity mac;
  auto host = connected(*platform::Url::parse(server->url()), mac);
  // A code is known only to the server that issued it, so each of the two servers gets its own
  // registration. The URL inside the invitation does not matter, as lookups use the URL they are
  // given.
  const auto code = runAwaitable(strand_, host->registerPairingCode(invitationOf(mac, server->url())));
  auto hostV6 = connected(*platform::Url::parse(serverV6->url()), mac);
  const auto codeV6 = runAwaitable(strand_, hostV6->registerPairingCode(invitationOf(mac, server->url())));

  // Only the scheme and the host name are restricted; another path with a query is accepted just
  // as well.
  for (const std::string& url : {"ws://localhost:" + port + "/zezudazudo/signal", "ws://127.0.0.1:" + port + "/x?y=1"}) {
    SCOPED_TRACE(url);
    EXPECT_NO_THROW(runAwaitable(strand_, code.invitation(*platform::Url::parse(url))));
  }
  EXPECT_NO_THROW(runAwaitable(strand_, codeV6.invitation(*platform::Url::parse(
                                            "ws://[::1]:" + std::to_string(serverV6->port()) + "/zezudazudo/signal"))));

  // A listener on 127.0.0.2, a loopback address that is not one of the allowed names.
  asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor listens as soon as it is
  // constructed. Non-blocking mode lets the final accept return instead of hanging when nobody has
  // connected.
  asio::ip::tcp::acceptor watcher(io, {asio::ip::make_address("127.0.0.2"), 0});
  watcher.non_blocking(true);
  const auto watched = std::to_string(watcher.local_endpoint().port());
  // The first four would reach the watcher if they were tried. The last two, an upper-case scheme
  // and a trailing dot, point at the live server, where a lookup let through would find the code
  // and hit the FAIL.
  for (const std::string& url : {"ws://127.0.0.2:" + watched + "/", "http://127.0.0.2:" + watched + "/",
                                "ftp://127.0.0.2:" + watched + "/", "//127.0.0.2:" + watched + "/", "WS://localhost:" + port + "/",
                                "ws://localhost.:" + port + "/"}) {
    SCOPED_TRACE(url);
    const auto parsed = platform::Url::parse(url);
    // These URLs do parse, so the refusal comes from the lookup's own rule and not from the
    // parser.
    ASSERT_TRUE(parsed);
    try {
      runAwaitable(strand_, code.invitation(*parsed));
      FAIL() << "looked up through a refused URL";
    } catch (const PairingCodeError& error) {
      EXPECT_EQ(error.kind(), PairingCodeError::Case::unavailable);
    }
  }
  boost::system::error_code ec;
  asio::ip::tcp::socket incoming(io);
  // The system completes a connection before it is accepted, so even a brief attempt would be
  // waiting here and the accept would succeed instead of giving would_block.
  watcher.accept(incoming, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a refused URL opened a connection";

  // An accepted URL with no server behind it: the caller learns why the connection failed.
  std::string closedPort;
  {
    // Borrows a free port and gives it back at the end of the scope, which leaves a port number
    // that nothing listens on.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = std::to_string(probe.local_endpoint().port());
  }
  try {
    runAwaitable(strand_, code.invitation(*platform::Url::parse("ws://127.0.0.1:" + closedPort + "/")));
    FAIL() << "looked up without a server";
  } catch (const TunnelError& error) {
    // A permitted URL whose connection fails gives a TunnelError with the system's reason, whereas
    // a refused URL gives a PairingCodeError of kind unavailable.
    EXPECT_EQ(error.kind(), TunnelError::Case::signaling);
    EXPECT_NE(std::string(error.what()).find("refused"), std::string::npos) << error.what();
  }
}

TEST_F(SignalingRequestsTest, LookupCancelledAfterConnecting) {
  // The server never answers the lookup; cancelling ends it with a cancellation error.
  std::atomic<bool> asked{false};
  ScriptedServer server(pool_, [&asked](Socket socket) -> asio::awaitable<void> {
    co_await ScriptedServer::logIn(socket);
    // Takes the lookup request and leaves it unanswered, so only the cancellation can end the wait
    // early.
    co_await socket->receive();
    asked = true;
  });
  asio::cancellation_signal cancel;
  const auto code = *tunnel::PairingCode::parse("123456789");
  auto future = asio::co_spawn(strand_, testing_support::asOptional(code.invitation(server.url())),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(testing_support::waitUntil([&] { return asked.load(); }, std::chrono::seconds(10)));
  asio::post(strand_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    future.get();
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_TRUE(platform::isCancellation(error)) << error.what();
  }
  // The throwaway client was closed.
  ASSERT_TRUE(testing_support::waitUntil([&] { return !server.closeCodes().empty(); }, std::chrono::seconds(10)));
  // Cancelling must not just abandon the connection: the lookup's own client still says goodbye
  // with the normal close code.
  EXPECT_EQ(server.closeCodes().front(), platform::websocket_close::normal);
}

// Adds a temporary directory and test certificates to the fixture. Both tests need the openssl
// command, the second one directly.
class SignalingTlsTest : public SignalingRequestsTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no test sees empty certificates.
    if (!testing_support::haveProgram("openssl")) GTEST_SKIP() << "the openssl command is not installed";
    certificates_ = testing_support::makeTestCertificates(dir_);
  }
  testing_support::TempDir dir_;
  testing_support::TestCertificates certificates_;
};

TEST_F(SignalingTlsTest, LoginOverWssNeedsTheAuthority) {
  signaling_server::Options options;
  options.certificateChain = certificates_.serverChain;
  options.privateKey = certificates_.serverKey;
  auto server = startServer(options);
  const auto url = *platform::Url::parse("wss://localhost:" + std::to_string(server->port()) + "/zezudazudo/signal");
  platform::WebSocketClientOptions trusting;
  trusting.extraCertificateAuthorities = certificates_.authority;
  auto client = connected(url, {}, {}, trusting);
  // The UDP details are read straight after connected() returns, so the login itself must have
  // supplied them.
  EXPECT_EQ(client->udp()->port, server->udpPort());
  client->close();

  // Same server and URL, but no extra authority. As that is the only difference in the options,
  // the failure comes down to trust in the certificate.
  auto untrusting = SignalingClient::make(url, {}, {pool_.context().get_executor(), {}});
  try {
    runAwaitable(strand_, untrusting->connect([](SignalingClient::Incoming) {}, [](std::exception_ptr) {}));
    FAIL() << "logged in without trusting the authority";
  } catch (const TunnelError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Signaling: ", 0), 0u);
    EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
  }
}

// The login signature as another implementation of Ed25519 reads it, and the server's
// refusal of a hello whose device ID is not its keys'.
TEST_F(SignalingTlsTest, LoginSignatureVerifiesWithOpenssl) {
  signaling_server::Options options;
  options.loginDumpDirectory = dir_.file("logins");
  auto server = startServer(options);
  tunnel::DeviceIdentity identity;
  auto client = connected(*platform::Url::parse(server->url()), identity);
  // The server files each login under the device ID. The files are read right after the login, so
  // they must be complete before the client's connect returns.
  const auto dir = std::filesystem::path(dir_.file("logins")) / identity.deviceID();
  {
    // Rebuilds the signed bytes, the label followed by the raw nonce. The scope closes both
    // streams, so login.bin is flushed to disk before openssl reads it.
    std::ifstream nonce(dir / "nonce.bin", std::ios::binary);
    std::ofstream login(dir / "login.bin", std::ios::binary);
    login << "zezudazudo-signal-v1:" << nonce.rdbuf();
  }
  auto verify = [&](const std::string& file) {
    // Ed25519 signs the message itself and not a digest of it, hence -rawin. The result is the
    // exit status, 0 for a good signature.
    return testing_support::runCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "signing.pem").string(),
                                        "-rawin", "-in", (dir / file).string(), "-sigfile", (dir / "signature.bin").string()});
  };
  EXPECT_EQ(verify("login.bin"), 0);
  EXPECT_NE(verify("nonce.bin"), 0);  // without the label it must not verify

  // A hello with valid keys and signature but another device's ID.
  auto work = [&]() -> asio::awaitable<std::string> {
    // Speaks the protocol by hand, because a SignalingClient would send the device ID that fits
    // its own keys.
    auto socket = co_await platform::connectWebSocket(pool_.context().get_executor(), server->url());
    const auto challenge = nlohmann::json::parse((co_await socket->receive()).data);
    platform::Bytes signedBytes = platform::toBytes("zezudazudo-signal-v1:");
    // The signature covers the decoded nonce bytes, not their Base64URL text.
    platform::append(signedBytes, *platform::base64URLDecode(challenge["nonce"].get<std::string>()));
    const nlohmann::json hello = {{"type", "hello"},
                                  {"device", tunnel::DeviceIdentity().deviceID()},
                                  {"signing", platform::base64URLEncode(identity.publicKeys().signing)},
                                  {"agreement", platform::base64URLEncode(identity.publicKeys().agreement)},
                                  {"signature", platform::base64URLEncode(identity.sign(signedBytes))}};
    platform::WebSocketMessage message{hello.dump(), false};
    co_await socket->send(std::move(message));
    const auto answer = co_await socket->receive();
    co_return answer.data;
  };
  // A coroutine lambda keeps its captures in the closure object, not in the coroutine's frame, so
  // work must be a named variable that outlives the run.
  const auto answer = nlohmann::json::parse(runAwaitable(strand_, work()));
  EXPECT_EQ(answer["type"], "error");
  EXPECT_TRUE(logged("login refused"));
  client->close();
}

}  // namespace
