// Serving accepted connections with the real model, a host of the test's own and real
// tunnel connections on loopback: which path serves which service and with which text, how
// an entry leaves the list, and a device revoked while connected.

#include <gtest/gtest.h>

#include "unit/helper/serving_fixture.h"

#include "unit/helper/loopback_tcp_server.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTcpServer;
using testing::pumpUntil;

class HelperServingTest : public testing::ServingFixture {
 protected:
  void SetUp() override { testing::coreApplication(); }
};

TEST_F(HelperServingTest, EachServiceItsPathAndItsText) {
  struct Case {
    std::optional<std::string> service;
    std::optional<bool> screenSharingOn;
    bool highPerformance;
    const char* text;
  };
  const Case cases[] = {
      {"capture", false, true, "Bob connected (high performance)."},
      {"capture", std::nullopt, true, "Bob connected (high performance)."},
      {"screen-sharing", std::nullopt, false, "Bob connected."},
      {"screen-sharing", true, false, "Bob connected."},
      {std::nullopt, false, false, "Bob tried to connect, but Screen Sharing is off."},
      {"something-else", false, false, "Bob tried to connect, but Screen Sharing is off."},
  };
  for (const auto& c : cases) {
    const std::string name = c.service.value_or("(none)") + " " +
                             (c.screenSharingOn ? (*c.screenSharingOn ? "on" : "off") : "not probed yet");
    SCOPED_TRACE(name);
    // Nothing listens on the port the model reads at its start.
    auto& model = make();
    const auto bob = pairedDevice("Bob");
    if (c.screenSharingOn) model.screenSharingProbed(*c.screenSharingOn);
    ASSERT_EQ(model.screenSharingOn(), c.screenSharingOn) << "the first probe answered too soon";
    const std::size_t servedBefore = servedCount();
    auto [controller, accepted] = connection(c.service);
    clock_ = clock_ + 1;
    model.didConnect(accepted, bob, 1);
    ASSERT_EQ(model.connections().size(), 1u);
    const LiveConnection& live = model.connections()[0];
    EXPECT_EQ(live.deviceID, bob.deviceID);
    EXPECT_EQ(live.deviceName, "Bob");
    EXPECT_FALSE(live.relayed);
    EXPECT_EQ(live.highPerformance, c.highPerformance);
    EXPECT_EQ(live.started, clock_.load());
    EXPECT_EQ(model.lastEvent(), c.text);
    EXPECT_EQ(servedCount(), servedBefore + (c.highPerformance ? 1 : 0)) << "served by the screen server";

    // The screen service fails; the bridge finds nothing at the port. Either way the
    // tunnel is reset and the entry goes with the disconnected text.
    if (c.highPerformance) served(servedBefore)->finish("the encoder failed");
    ASSERT_TRUE(pumpUntil([&] { return model.connections().empty(); }));
    EXPECT_EQ(model.lastEvent(), "Bob disconnected.");
    EXPECT_TRUE(wasReset(controller));
  }
}

TEST_F(HelperServingTest, AnEndReportedTwiceOrForNoEntryChangesNothing) {
  auto& model = make();
  const auto bob = pairedDevice("Bob");
  auto [controller, accepted] = connection("capture");
  model.didConnect(accepted, bob, 1);
  const QUuid id = model.connections()[0].id;
  model.didDisconnect(QUuid::createUuid());
  EXPECT_EQ(model.connections().size(), 1u);
  EXPECT_EQ(model.lastEvent(), "Bob connected (high performance).");
  model.didDisconnect(id);
  EXPECT_TRUE(model.connections().empty());
  EXPECT_EQ(model.lastEvent(), "Bob disconnected.");
  model.screenSharingProbed(true);
  model.didDisconnect(id);
  EXPECT_EQ(model.lastEvent(), "Bob disconnected.");
}

// Two connections of one device beside another device's: the older is the one it is
// connected with; revoking the device ends both and forgets it, and each entry goes only
// when its own serving reports the end.
TEST_F(HelperServingTest, RevokingAConnectedDeviceEndsEachOfItsConnections) {
  LoopbackTcpServer vnc([](int socket) { LoopbackTcpServer::readAll(socket); });
  auto& model = make(vnc.port());
  const auto bob = pairedDevice("Bob");
  const auto ann = pairedDevice("Ann");
  auto [bobsFirst, first] = connection("capture");
  auto [bobsSecond, second] = connection(std::nullopt);
  auto [annsOnly, anns] = connection("capture");
  callbacks_->onConnection(first, bob);
  EXPECT_EQ(model.store().lastConnected(bob.deviceID), platform::Date::fromSecondsSince1970(clock_.load()))
      << "stamped on the endpoint's thread, before the model hears of it";
  EXPECT_TRUE(model.connections().empty());
  callbacks_->onConnection(second, bob);
  callbacks_->onConnection(anns, ann);
  ASSERT_TRUE(pumpUntil([&] { return model.connections().size() == 3; }));
  ASSERT_NE(model.isConnected(bob), nullptr);
  EXPECT_EQ(model.isConnected(bob)->id, model.connections()[0].id) << "the older of the two";
  EXPECT_EQ(model.isConnected(ann)->id, model.connections()[2].id);
  EXPECT_EQ(model.isConnected(tunnel::PairedDevice(tunnel::DeviceIdentity().publicKeys(), "Cy", std::nullopt, {1})),
            nullptr);

  model.revoke(bob);
  EXPECT_EQ(served(0)->stops.load(), 1);
  EXPECT_EQ(served(1)->stops.load(), 0) << "Ann's connection is not Bob's";
  EXPECT_EQ(model.connections().size(), 3u) << "listed until each serving reports its end";
  EXPECT_EQ(model.store().pairedDevices().size(), 1u);
  EXPECT_EQ(model.paired().size(), 1u);
  EXPECT_FALSE(model.store().lastConnected(bob.deviceID));
  ASSERT_TRUE(pumpUntil([&] { return model.connections().size() == 1; }));
  EXPECT_EQ(model.connections()[0].deviceName, "Ann");
  EXPECT_EQ(model.isConnected(bob), nullptr);
  EXPECT_EQ(model.lastEvent(), "Bob disconnected.");
  EXPECT_TRUE(wasReset(bobsSecond)) << "the bridged one";
  EXPECT_EQ(served(1)->connection, anns);
}

}  // namespace
}  // namespace helper
