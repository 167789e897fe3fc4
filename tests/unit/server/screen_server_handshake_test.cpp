// The server side of the handshake as scripted clients of each version meet it.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "rfb/big_endian.h"
#include "server/screen_server_error.h"
#include "server/server_messages.h"
#include "server/session_places.h"
#include "unit/server/screen_server_fixture.h"

namespace {

using platform::Bytes;
using server::ScreenServer;
using testing_support::ScreenServerTest;

class HandshakeTest : public ScreenServerTest {
 protected:
  static boost::asio::awaitable<ScreenServer::Admission> admitTo(std::shared_ptr<server::SessionPlaces> places) {
    auto place = places->take();
    co_return ScreenServer::Admission{std::move(place), "No room for you"};
  }
  void admitTo(int count) {
    places_ = std::make_shared<server::SessionPlaces>(count);
    admit_ = [places = places_] { return admitTo(places); };
    vacancy_ = [places = places_] { return places->available() ? std::string() : std::string("No room for you"); };
  }

  std::shared_ptr<server::SessionPlaces> places_;
};

TEST_F(HandshakeTest, ThreePointEightClientsGetTheWholeSequenceAndServerInit) {
  for (const char* version : {"RFB 003.008\n", "RFB 003.889\n", "RFB 003.008x"}) {
    SCOPED_TRACE(version);
    auto session = startSession(std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{1920, 1080}),
                                encoders_, false, false);
    auto& client = session->client;
    EXPECT_EQ(platform::toString(client.receive(12)), "RFB 003.008\n");
    client.send(version);
    EXPECT_EQ(client.receive(2), (Bytes{1, 1}));
    client.send(Bytes{1});
    EXPECT_EQ(client.receive(4), (Bytes{0, 0, 0, 0}));
    client.send(Bytes{0});
    EXPECT_EQ(client.receive(27), server::ServerMessages::serverInit(1920, 1080, "Mac"));
    client.finish();
    EXPECT_NO_THROW(session->run.get());
  }
}

TEST_F(HandshakeTest, OlderClientsGetTheNegotiationOfTheirOwnVersion) {
  // 3.3: the server names the type; 3.7: the client chooses, and None has no SecurityResult.
  // Neither is left waiting for bytes that never come.
  start();
  client_.receive(12);
  client_.send("RFB 003.003\n");
  EXPECT_EQ(client_.receive(4), (Bytes{0, 0, 0, 1}));
  client_.send(Bytes{1});
  EXPECT_EQ(client_.receive(27), server::ServerMessages::serverInit(1920, 1080, "Mac"));
  // Such a client does not know the system's video, and is refused as any other.
  sendSetEncodings({16, 0});
  EXPECT_EQ(protocolErrorOf(runEnd()), "The client cannot take Zezudazudo H.264");
}

TEST_F(HandshakeTest, ThreePointSevenChoosesButGetsNoSecurityResult) {
  start();
  client_.receive(12);
  client_.send("RFB 003.007\n");
  EXPECT_EQ(client_.receive(2), (Bytes{1, 1}));
  client_.send(Bytes{1});
  client_.send(Bytes{1});
  EXPECT_EQ(client_.receive(27), server::ServerMessages::serverInit(1920, 1080, "Mac"));
}

TEST_F(HandshakeTest, AGreetingThatIsNotRFB3IsRefused) {
  start();
  client_.receive(12);
  client_.send("RFB 004.000\n");
  EXPECT_EQ(protocolErrorOf(runEnd()), "Not an RFB client");
  EXPECT_TRUE(source_->stopped());
  EXPECT_TRUE(client_.closed());
  EXPECT_TRUE(client_.receiveAll().empty()) << "no failure reason is written";
}

TEST_F(HandshakeTest, ASecurityTypeThatWasNotOfferedGetsNothingMore) {
  start();
  client_.receive(12);
  client_.send("RFB 003.008\n");
  client_.receive(2);
  client_.send(Bytes{2});
  EXPECT_EQ(protocolErrorOf(runEnd()), "The client chose a security type that was not offered");
  EXPECT_TRUE(client_.receiveAll().empty()) << "no SecurityResult";
  EXPECT_TRUE(source_->stopped());
}

TEST_F(HandshakeTest, AClientThatLeavesDuringTheHandshakeEndsTheSessionNormally) {
  start();
  client_.receive(12);
  client_.send("RFB 003.0");
  EXPECT_EQ(finish(), nullptr);
  EXPECT_TRUE(source_->stopped());
}

// The source starts once the client has done its part of the handshake: a connection that
// sends nothing costs no capture.
TEST_F(HandshakeTest, TheSourceStartsAfterClientInitAndItsFailureEndsTheSessionBeforeServerInit) {
  source_->failStart(std::make_exception_ptr(std::runtime_error("no display")));
  start();
  EXPECT_EQ(platform::toString(client_.receive(12)), "RFB 003.008\n");
  EXPECT_TRUE(journal_->lines().empty());
  client_.send("RFB 003.008\n");
  EXPECT_EQ(client_.receive(2), (Bytes{1, 1}));
  client_.send(Bytes{1});
  EXPECT_EQ(client_.receive(4), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(journal_->lines().empty());
  client_.send(Bytes{1});
  const auto error = runEnd();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  EXPECT_TRUE(source_->stopped());
  EXPECT_TRUE(client_.receiveAll().empty()) << "no ServerInit";
  EXPECT_EQ(journal_->lines(), (std::vector<std::string>{"source.start", "watcher.stop", "source.stop", "stream.close"}));
}

// A client beyond the places is told why in its own version's way, as late in the handshake
// as its version can carry the reason and before anything of the display starts, and has a
// moment to read it: the stream closes once the client has closed its side, or a little later.
TEST_F(HandshakeTest, AClientBeyondThePlacesIsToldWhyInItsVersionsWay) {
  admitTo(1);
  const auto taken = places_->take();
  const struct {
    const char* version;
    bool choosesFirst;  // offered None, and chooses it before it is refused
    Bytes refusal;  // before the reason's length
    bool clientCloses;
  } cases[] = {
      {"RFB 003.008\n", true, {0, 0, 0, 1}, true},
      {"RFB 003.889\n", true, {0, 0, 0, 1}, true},
      {"RFB 003.007\n", false, {0}, true},
      {"RFB 003.003\n", false, {0, 0, 0, 0}, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.version);
    auto source = std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{1920, 1080});
    auto session = startSession(source, encoders_, false, false);
    auto& client = session->client;
    client.receive(12);
    client.send(test.version);
    if (test.choosesFirst) {
      EXPECT_EQ(client.receive(2), (Bytes{1, 1}));
      client.send(Bytes{1});
    }
    Bytes expected = test.refusal;
    rfb::appendU32(expected, 15);
    platform::append(expected, platform::view(std::string("No room for you")));
    EXPECT_EQ(client.receive(expected.size()), expected);
    if (test.clientCloses) client.finish();
    try {
      session->run.get();
      ADD_FAILURE() << "run() returned normally";
    } catch (const server::ScreenServerError& error) {
      EXPECT_EQ(error, server::ScreenServerError::protocolError("No room for you"));
    }
    EXPECT_TRUE(client.closed());
    EXPECT_FALSE(source->started());
  }
}

// A client that stops anywhere in its handshake holds no place, since the place is taken
// only once the handshake is through: a client is served beside it. Where it goes on, it is
// refused with the reason while its version can still carry one, and is ended without
// ServerInit after that.
TEST_F(HandshakeTest, AClientThatStopsInItsHandshakeHoldsNoPlace) {
  admitTo(1);
  const std::string none(1, '\x01');
  const struct {
    const char* stopsAfter;
    // The client's part up to where it stops, each with the count of bytes it is answered.
    std::vector<std::pair<std::string, std::size_t>> steps;
    std::vector<std::string> goesOn;
    Bytes refusal;  // what it is told then; empty: only the connection's end
  } cases[] = {
      {"a 3.8 version", {{"RFB 003.008\n", 2}}, {none}, {0, 0, 0, 1, 0, 0, 0, 15}},
      {"a 3.8 security choice", {{"RFB 003.008\n", 2}, {none, 4}}, {none}, {}},
      {"a 3.7 version", {{"RFB 003.007\n", 2}}, {none, none}, {}},
      {"a 3.3 version", {{"RFB 003.003\n", 4}}, {none}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.stopsAfter);
    auto source = std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{1920, 1080});
    auto greeter = startSession(source, encoders_, false, false);
    greeter->client.receive(12);
    for (const auto& [sent, answer] : test.steps) {
      greeter->client.send(sent);
      greeter->client.receive(answer);
    }

    auto served = startSession(std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{1920, 1080}),
                               encoders_, false, true);
    EXPECT_FALSE(places_->available()) << "served beside the greeter";

    for (const auto& bytes : test.goesOn) greeter->client.send(bytes);
    if (!test.refusal.empty()) {
      EXPECT_EQ(greeter->client.receive(test.refusal.size()), test.refusal) << "the one place is taken";
      greeter->client.receive(15);
      greeter->client.finish();
    }
    try {
      greeter->run.get();
      ADD_FAILURE() << "run() returned normally";
    } catch (const server::ScreenServerError& error) {
      EXPECT_EQ(error, server::ScreenServerError::protocolError("No room for you"));
    }
    EXPECT_TRUE(greeter->client.receiveAll().empty()) << "no ServerInit";
    EXPECT_FALSE(source->started());
    served->client.finish();
    served->run.get();
    EXPECT_TRUE(places_->available());
  }
}

// The client has a few seconds for its part of the handshake, wherever it stops; the stall
// time-out, half a minute, would keep it far longer.
TEST_F(HandshakeTest, AClientThatDoesNotFinishItsHandshakeInTimeIsEnded) {
  handshakeTimeout_ = std::chrono::milliseconds(300);
  admitTo(1);
  const struct {
    const char* stopsAfter;
    std::vector<std::string> sends;
  } cases[] = {
      {"nothing", {}},
      {"part of its version", {"RFB 003.0"}},
      {"its version", {"RFB 003.008\n"}},
      {"its security choice", {"RFB 003.008\n", std::string(1, '\x01')}},
      {"a 3.3 version", {"RFB 003.003\n"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.stopsAfter);
    auto source = std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{1920, 1080});
    const auto began = std::chrono::steady_clock::now();
    auto session = startSession(source, encoders_, false, false);
    for (const auto& bytes : test.sends) session->client.send(bytes);
    ASSERT_EQ(session->run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - began;
    try {
      session->run.get();
      ADD_FAILURE() << "run() returned normally";
    } catch (const server::ScreenServerError& error) {
      EXPECT_EQ(error, server::ScreenServerError::protocolError("The client did not finish its handshake within 0.3 s"));
    }
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_TRUE(session->client.closed());
    EXPECT_FALSE(source->started());
    EXPECT_TRUE(places_->available()) << "no place is left taken";
  }
}

// The owner's part of the admission (opening a display, say) is not the client's time.
TEST_F(HandshakeTest, TheAdmissionsOwnTimeIsNotTheClients) {
  handshakeTimeout_ = std::chrono::milliseconds(300);
  admit_ = []() -> boost::asio::awaitable<ScreenServer::Admission> {
    boost::asio::steady_timer opening(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(900));
    co_await opening.async_wait(boost::asio::use_awaitable);
    co_return ScreenServer::Admission{std::make_shared<int>(0), {}};
  };
  start();
  EXPECT_EQ(handshake(), server::ServerMessages::serverInit(1920, 1080, "Mac"));
  EXPECT_EQ(finish(), nullptr);
}

TEST_F(HandshakeTest, AnAdmittedSessionHoldsItsPlaceUntilRunEnds) {
  admitTo(1);
  start();
  handshake();
  EXPECT_FALSE(places_->take()) << "the session holds the one place";
  EXPECT_EQ(finish(), nullptr);
  EXPECT_TRUE(places_->take()) << "given back as run() ended";
}

}  // namespace
