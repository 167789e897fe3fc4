// Serving accepted connections with the real model, a host of the test's own and real
// tunnel connections on loopback, under the offscreen platform: which path serves which
// service and with which text, how an entry leaves the list, a device revoked while
// connected, and the Disconnect entries of the main window and the tray menu.

#include <gtest/gtest.h>

// Before Qt's headers, whose emit macro would take a function of the tunnel's for itself.
#include "unit/tunnel/endpoint_fixture.h"

#include <boost/asio/post.hpp>

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <deque>
#include <mutex>

#include "helper/bridge.h"
#include "helper/views/helper_windows.h"
#include "helper/views/main_window.h"
#include "helper/views/tray_menu.h"
#include "platform/once.h"
#include "support/child_process.h"
#include "tunnel/tunnel_error.h"
#include "unit/helper/loopback_tcp_server.h"
#include "unit/helper/model_fixture.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTcpServer;
using testing::pumpUntil;
using Connection = std::shared_ptr<tunnel::TunnelConnection>;

// One connection handed to the screen service. Like the real one, its stop only asks for
// the end, which comes afterwards from another thread.
struct Served {
  Connection connection;
  std::function<void(std::optional<std::string>)> end;
  std::atomic<int> stops{0};
  platform::Once ended;
  void finish(std::optional<std::string> failure = std::nullopt) {
    if (ended.claim()) end(std::move(failure));
  }
};

class HelperServingTest : public testing::ModelFixture {
 protected:
  void TearDown() override {
    for (auto& [controller, served] : pairs_) {
      controller->cancel();
      served->cancel();
    }
    ModelFixture::TearDown();
  }

  HelperModel& make(std::optional<std::uint16_t> port = std::nullopt) {
    if (port) environment_.set(kTargetPortVariable, std::to_string(*port));
    return ModelFixture::make([this](HelperModelOptions& options) {
      options.screenService = [this](Connection connection, std::function<void(std::optional<std::string>)> end) {
        auto served = std::make_shared<Served>();
        served->connection = std::move(connection);
        served->end = std::move(end);
        {
          std::lock_guard lock(mutex_);
          served_.push_back(served);
        }
        return [this, served] {
          served->stops.fetch_add(1);
          boost::asio::post(endpoints_.pool().context(), [served] { served->finish(); });
        };
      };
      if (views_) options.windows = views_;
    });
  }
  // A confirmed tunnel connection that asked for `service`; the controller's end beside it.
  std::pair<Connection, Connection> connection(std::optional<std::string> service) {
    auto [controller, served] = endpoints_.connectPair();
    served->setService(std::move(service));
    pairs_.emplace_back(controller, served);
    return {controller, served};
  }
  std::shared_ptr<Served> served(std::size_t n) {
    std::lock_guard lock(mutex_);
    return n < served_.size() ? served_[n] : nullptr;
  }
  std::size_t servedCount() {
    std::lock_guard lock(mutex_);
    return served_.size();
  }
  // Whether the controller's stream was reset, rather than ended in order.
  bool wasReset(const Connection& controller) {
    try {
      while (!endpoints_.run(controller->read(Bridge::kChunkSize)).empty()) {
      }
    } catch (const tunnel::TunnelError& error) {
      return error.kind() == tunnel::TunnelError::Case::closed;
    }
    return false;
  }

  tunnel::testing::EndpointPair endpoints_;
  std::vector<std::pair<Connection, Connection>> pairs_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Served>> served_;
  ModelWindows* views_ = nullptr;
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

// The Disconnect entries reach the model's operation from the main window's row and from
// the tray menu's, each for its own connection: one bridged, one served by the screen server.
TEST_F(HelperServingTest, TheDisconnectButtonsEndTheirOwnConnection) {
  HelperWindows views([this] { return clock_.load(); });
  views_ = &views;
  std::promise<platform::Bytes> vncReceived;
  LoopbackTcpServer vnc([&vncReceived](int socket) { vncReceived.set_value(LoopbackTcpServer::readAll(socket)); });
  auto& model = make(vnc.port());
  views.attach(model);
  const auto bob = pairedDevice("Bob");
  const auto ann = pairedDevice("Ann");
  auto [bobs, bridged] = connection(std::nullopt);
  auto [anns, captured] = connection("capture");
  model.didConnect(bridged, bob, vnc.port());
  model.didConnect(captured, ann, vnc.port());

  views.showMain();
  QCoreApplication::processEvents();
  auto rows = [&] {
    std::vector<QWidget*> shown;
    for (QWidget* row : views.mainWindow()->findChildren<QWidget*>("connection")) {
      if (row->isVisibleTo(views.mainWindow())) shown.push_back(row);
    }
    return shown;
  };
  ASSERT_EQ(rows().size(), 2u);
  QTest::mouseClick(rows()[0]->findChild<QPushButton*>("disconnect"), Qt::LeftButton);
  auto vncEnd = vncReceived.get_future();
  ASSERT_EQ(vncEnd.wait_for(10s), std::future_status::ready) << "the VNC server's connection stayed";
  ASSERT_TRUE(pumpUntil([&] { return model.connections().size() == 1; }));
  EXPECT_EQ(model.connections()[0].deviceName, "Ann");
  EXPECT_EQ(served(0)->stops.load(), 0);
  EXPECT_TRUE(wasReset(bobs));
  QCoreApplication::processEvents();
  EXPECT_EQ(rows().size(), 1u);

  QMenu& menu = views.tray().menu();
  emit menu.aboutToShow();
  QAction* disconnect = nullptr;
  for (QAction* entry : menu.actions()) {
    if (entry->menu() && entry->text() == "Ann · direct") disconnect = entry->menu()->actions().value(0);
  }
  ASSERT_NE(disconnect, nullptr) << "no row for Ann's connection";
  EXPECT_EQ(disconnect->text(), "Disconnect");
  disconnect->trigger();
  EXPECT_EQ(served(0)->stops.load(), 1);
  ASSERT_TRUE(pumpUntil([&] { return model.connections().empty(); }));
  EXPECT_EQ(model.lastEvent(), "Ann disconnected.");
  emit menu.aboutToShow();
  for (QAction* entry : menu.actions()) EXPECT_EQ(entry->menu(), nullptr) << "a connection's row stayed";
  model_.reset();
}

}  // namespace
}  // namespace helper
