// The server side of the handshake as scripted clients of each version meet it.

#include <gtest/gtest.h>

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

// A client beyond the places is told why in its own version's way, before anything of the
// display starts, and has a moment to read it: the stream closes once the client has closed
// its side, or a little later.
TEST_F(HandshakeTest, AClientBeyondThePlacesIsToldWhyInItsVersionsWay) {
  const auto places = std::make_shared<server::SessionPlaces>(1);
  const auto taken = places->take();
  admit_ = [places] { return admitTo(places); };
  const struct {
    const char* version;
    Bytes refusal;  // before the reason's length
    bool clientCloses;
  } cases[] = {
      {"RFB 003.008\n", {0}, true},
      {"RFB 003.003\n", {0, 0, 0, 0}, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.version);
    auto source = std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{1920, 1080});
    auto session = startSession(source, encoders_, false, false);
    auto& client = session->client;
    client.receive(12);
    client.send(test.version);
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

TEST_F(HandshakeTest, AnAdmittedSessionHoldsItsPlaceUntilRunEnds) {
  const auto places = std::make_shared<server::SessionPlaces>(1);
  admit_ = [places] { return admitTo(places); };
  start();
  handshake();
  EXPECT_FALSE(places->take()) << "the session holds the one place";
  EXPECT_EQ(finish(), nullptr);
  EXPECT_TRUE(places->take()) << "given back as run() ended";
}

}  // namespace
