// The server side of the handshake as scripted clients of each version meet it.

#include <gtest/gtest.h>

#include "server/server_messages.h"
#include "unit/server/screen_server_fixture.h"

namespace {

using platform::Bytes;
using testing_support::ScreenServerTest;

class HandshakeTest : public ScreenServerTest {};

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

TEST_F(HandshakeTest, AFailingSourceEndsTheSessionBeforeAnyByteAndIsStillStopped) {
  source_->failStart(std::make_exception_ptr(std::runtime_error("no display")));
  start();
  const auto error = runEnd();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  EXPECT_TRUE(source_->stopped());
  EXPECT_TRUE(client_.receiveAll().empty());
  EXPECT_EQ(journal_->lines(), (std::vector<std::string>{"source.start", "watcher.stop", "source.stop", "stream.close"}));
}

}  // namespace
