/*
 * Pairs a controller with a scripted Mac through a signaling server on loopback and checks the
 * record or the TunnelError that comes back. The fixture's pair() runs the dialer's coroutine to
 * its end and turns a thrown TunnelError into a value, which errorOf() picks out. A script is
 * called when a request reaches the Mac, so a test that needs a Mac starts it before it calls
 * pair(). The last two tests check an absence: no request may go out once the wait is over.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "platform/base64.h"
#include "platform/io_pool.h"
#include "platform/random.h"
#include "signaling-server/signaling_server.h"
#include "support/async.h"
#include "support/child_process.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/tunnel_error.h"
#include "unit/tunnel/dialer/scripted_mac.h"
#include "unit/tunnel/signaling/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedMac;
using testing_support::runAwaitable;
using tunnel::PairedDevice;
using tunnel::PairingInvitation;
using tunnel::TunnelError;
using tunnel::TunnelMessage;
using Kind = TunnelMessage::Kind;

class DialerPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signaling_server::Options options;
    server_ = std::make_unique<signaling_server::Server>(pool_.context().get_executor(), options);
    // The server's own address replaces the placeholder that url_ is declared with.
    url_ = *platform::Url::parse(server_->url());
  }
  void TearDown() override {
    // The Mac and the server both work on the pool, so the pool stops last. FailuresOfTheRoad has
    // already stopped the server when it gets here, so stop() must stand a second call.
    mac_.reset();
    server_->stop();
    pool_.stop();
  }

  ScriptedMac& startMac(ScriptedMac::Script script) {
    // The new Mac is built before the assignment destroys the old one. A reference from an earlier
    // call dangles from then on.
    mac_ = std::make_unique<ScriptedMac>(pool_, url_, std::move(script));
    return *mac_;
  }
  // Each call draws a new 16-byte token, so no case reuses another's invitation. The name and
  // platform given here are what the record falls back on when the Mac's reply has none.
  PairingInvitation invitation(const tunnel::DeviceIdentity& mac, const platform::Url& url) const {
    return PairingInvitation(mac.publicKeys(), platform::randomBytes(16), url, "Invited Mac", "mac");
  }
  // The record pair() gave, or the TunnelError it threw.
  std::variant<PairedDevice, TunnelError> pair(const PairingInvitation& invitation, double timeout = 5,
                                               platform::Clock wallClock = {}) {
    // Blocks the test thread until the coroutine has ended. Only a TunnelError becomes a value;
    // any other exception leaves this method and fails the test.
    try {
      return runAwaitable(pool_.context().get_executor(),
                          tunnel::TunnelDialer::pair(invitation, controller_, "Test Phone", timeout,
                                                     {&pool_.context(), std::move(wallClock), {}}));
    } catch (const TunnelError& error) {
      return error;
    }
  }
  // Empty when pairing succeeded. An empty optional equals no error, so comparing the result with
  // an expected TunnelError also fails on an unexpected success.
  static std::optional<TunnelError> errorOf(const std::variant<PairedDevice, TunnelError>& result) {
    if (const auto* error = std::get_if<TunnelError>(&result)) return *error;
    return std::nullopt;
  }

  // Declared first so that it is destroyed last, after the server and the Mac that were built on
  // it.
  platform::IoPool pool_{3};
  std::unique_ptr<signaling_server::Server> server_;
  platform::Url url_ = *platform::Url::parse("ws://127.0.0.1:1/");
  std::unique_ptr<ScriptedMac> mac_;
  tunnel::DeviceIdentity controller_;
};

TEST_F(DialerPairingTest, TheMacsPairedReplyGivesItsRecord) {
  // The script goes through mac_ because the local reference is not bound until startMac() has
  // returned.
  auto& mac = startMac([&](const TunnelMessage& request) {
    auto reply = mac_->replyTo(request, Kind::paired);
    reply.name = "Studio";
    reply.platform = "windows";
    return std::vector{reply};
  });
  const auto invited = invitation(mac.identity(), url_);
  const auto before = platform::wallTime();
  const auto result = pair(invited);
  ASSERT_FALSE(errorOf(result)) << errorOf(result)->what();
  const auto& device = std::get<PairedDevice>(result);
  EXPECT_EQ(device.keys, mac.identity().publicKeys());
  EXPECT_EQ(device.deviceID, mac.identity().deviceID());
  EXPECT_EQ(device.name, "Studio");
  EXPECT_EQ(device.platform, "windows");
  // One second of slack lets the record's time lie slightly before the reading taken above.
  EXPECT_GE(device.pairedAt.secondsSince1970(), before - 1);

  const auto requests = mac.requests();
  // Exactly one request: the dialer neither repeats it nor sends anything else to the Mac.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.kind, Kind::pair);
  EXPECT_EQ(request.from, controller_.deviceID());
  EXPECT_EQ(request.to, mac.identity().deviceID());
  // An upper-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(request.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_EQ(request.token, platform::base64URLEncode(invited.token));
  // 16 bytes are 128 bits, which take 22 characters of 6 bits each; padding would have made it 24.
  EXPECT_EQ(request.token->size(), 22u);
  EXPECT_EQ(request.keys, controller_.publicKeys());
  EXPECT_EQ(request.name, "Test Phone");
  EXPECT_FALSE(request.platform);
  EXPECT_FALSE(request.candidates);
}

TEST_F(DialerPairingTest, WhatTheMacRepliesDecidesTheOutcome) {
  struct Case {
    const char* what;
    std::function<std::vector<TunnelMessage>(const ScriptedMac&, const TunnelMessage&)> replies;
    std::variant<std::pair<std::string, std::string>, TunnelError> expected;  // name and platform
  };
  // Builds a script that sends one reply. The inner lambda copies its arguments because it
  // outlives this call, and an empty name or reason overwrites whatever replyTo() had set.
  const auto reply = [](Kind kind, std::optional<std::string> name = {}, std::optional<std::string> reason = {}) {
    return [=](const ScriptedMac& mac, const TunnelMessage& request) {
      auto made = mac.replyTo(request, kind);
      made.name = name;
      made.reason = reason;
      return std::vector{made};
    };
  };
  // A missing name or platform comes from the invitation. A reply that is not "paired" ends the
  // attempt with its reason, or with "refused" when it has none, even if its kind is waiting.
  const Case cases[] = {
      {"paired without name and platform", reply(Kind::paired), std::pair{"Invited Mac", "mac"}},
      {"two paired replies", [](const ScriptedMac& mac, const TunnelMessage& request) {
         // Both replies carry the request's id, so only their order decides: the first one settles
         // the pairing.
         auto first = mac.replyTo(request, Kind::paired);
         first.name = "First";
         auto second = first;
         second.name = "Second";
         return std::vector{first, second};
       }, std::pair{"First", "mac"}},
      {"a reply to another request first", [](const ScriptedMac& mac, const TunnelMessage& request) {
         // If the id were not compared, this refusal would end the pairing before the matching
         // reply is read.
         auto other = mac.replyTo(request, Kind::refused);
         other.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
         other.reason = "invalid-invitation";
         auto mine = mac.replyTo(request, Kind::paired);
         mine.name = "Mine";
         return std::vector{other, mine};
       }, std::pair{"Mine", "mac"}},
      {"a used invitation", reply(Kind::refused, {}, "invalid-invitation"),
       TunnelError::signaling("invalid-invitation")},
      {"refused without a reason", reply(Kind::refused), TunnelError::signaling("refused")},
      {"waiting", reply(Kind::waiting), TunnelError::signaling("refused")},
  };
  for (const auto& c : cases) {
    auto& mac = startMac([&](const TunnelMessage& request) { return c.replies(*mac_, request); });
    const auto result = pair(invitation(mac.identity(), url_));
    // Three outcomes: an error was expected, a record was expected and came, or a record was
    // expected and an error came. The last has no record to compare, so it reports the error's
    // text.
    if (const auto* expected = std::get_if<TunnelError>(&c.expected)) {
      EXPECT_EQ(errorOf(result), *expected) << c.what;
    } else if (const auto* device = std::get_if<PairedDevice>(&result)) {
      const auto& [name, platform] = std::get<std::pair<std::string, std::string>>(c.expected);
      EXPECT_EQ(device->name, name) << c.what;
      EXPECT_EQ(device->platform, platform) << c.what;
    } else {
      ADD_FAILURE() << c.what << ": " << errorOf(result)->what();
    }
  }
}

TEST_F(DialerPairingTest, RepliesThatDoNotCountOnlyUseUpTheTime) {
  // Signed by the Mac, but stale, or answering another request: the wait runs out.
  struct Case {
    const char* what;
    std::function<void(TunnelMessage&)> change;
  };
  const Case cases[] = {
      {"written 300 s ago", [](TunnelMessage& reply) { reply.time -= 300; }},
      {"another request's id", [](TunnelMessage& reply) { reply.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF"; }},
  };
  for (const auto& c : cases) {
    auto& mac = startMac([&](const TunnelMessage& request) {
      auto reply = mac_->replyTo(request, Kind::paired);
      c.change(reply);
      return std::vector{reply};
    });
    // The lower bound shows that the unusable reply did not end the wait early; the time-out given
    // to pair() is one second.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(pair(invitation(mac.identity(), url_), 1)), TunnelError::timedOut()) << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << c.what;
  }
}

TEST_F(DialerPairingTest, FailuresOfTheRoad) {
  // No Mac logged in: the server's offline notice.
  EXPECT_EQ(errorOf(pair(invitation(tunnel::DeviceIdentity(), url_))), TunnelError::peerOffline());

  // The server ends the session while the Mac keeps quiet.
  auto& quiet = startMac([](const TunnelMessage&) { return std::vector<TunnelMessage>{}; });
  // pair() blocks the test thread, so another thread has to stop the server. It waits for the
  // request to reach the Mac first, so that the session ends while the dialer is waiting for a
  // reply and not during the login.
  std::thread stopper([&] {
    testing_support::waitUntil([&] { return !quiet.requests().empty(); }, 5s);
    server_->stop();
  });
  EXPECT_EQ(errorOf(pair(invitation(quiet.identity(), url_))), TunnelError::signaling("disconnected"));
  stopper.join();

  // Nothing listens: the client's own error, not a time-out and not "disconnected".
  boost::asio::io_context context;
  // Binding to port 0 lets the system pick a free port. It is read before the acceptor closes, and
  // after that a connection to it is refused.
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto unused = acceptor.local_endpoint().port();
  acceptor.close();
  const auto nowhere = *platform::Url::parse("ws://127.0.0.1:" + std::to_string(unused) + "/zezudazudo/signal");
  const auto refused = errorOf(pair(invitation(quiet.identity(), nowhere)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), TunnelError::Case::signaling);
  EXPECT_NE(refused->text(), "disconnected");
}

TEST_F(DialerPairingTest, AWaitThatExpiresAtOnceSendsNothing) {
  // A request that went out after pair() gave up would use the invitation up unseen.
  auto& mac = startMac([&](const TunnelMessage& request) { return std::vector{mac_->replyTo(request, Kind::paired)}; });
  EXPECT_EQ(errorOf(pair(invitation(mac.identity(), url_), 0)), TunnelError::timedOut());
  // Gives a late request time to reach the Mac, which is still logged in; without the pause the
  // check could pass too early.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(mac.requests().empty());
}

TEST_F(DialerPairingTest, AWaitThatRunsOutWhileLoggingInSendsNothing) {
  // The wall clock steps past the deadline between the hello and the welcome, as it does
  // when the clock is set or the machine wakes; the expiry loop sleeps out its poll. The
  // request must not go out after that: the Mac would use the invitation up for a
  // controller that reports a time-out.
  const auto offset = std::make_shared<std::atomic<double>>(0);
  const platform::Clock clock = [offset] { return platform::wallTime() + offset->load(); };
  const auto sent = std::make_shared<std::atomic<int>>(0);
  testing_support::ScriptedServer server(pool_, [offset, sent](auto socket) -> boost::asio::awaitable<void> {
    co_await testing_support::ScriptedServer::challenge(socket);
    // 60 s is past the 30 s deadline. The jump comes before the welcome is sent, so the dialer
    // finishes its login with the time already over.
    offset->store(60);
    co_await testing_support::ScriptedServer::sendText(
        socket, R"({"type":"welcome","udpHost":"127.0.0.1","udpPort":3478})");
    // Keeps reading until receive() throws, and counts the messages of type "send", the form in
    // which a request would arrive.
    for (;;) {
      const auto message = co_await socket->receive();
      if (message.data.find(R"("type":"send")") != std::string::npos) ++*sent;
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // No Mac with this identity exists; the scripted server never gets as far as passing a request
  // on.
  EXPECT_EQ(errorOf(pair(invitation(tunnel::DeviceIdentity(), server.url()), 30, clock)), TunnelError::timedOut());
  // Ended by the start's own look at the clock, not 30 s later.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent->load(), 0);
}

}  // namespace
