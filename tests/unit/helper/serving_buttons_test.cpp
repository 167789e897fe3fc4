// The Disconnect entries of the main window and of the tray menu over a model that serves
// real tunnel connections, under the offscreen platform. Apart from the model's own serving
// tests: the thread sanitizer cannot see Qt's own locks between a widget on the GUI thread
// and the model's posts from the pool.

#include <gtest/gtest.h>

#include "unit/helper/serving_fixture.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <future>

#include "helper/views/helper_windows.h"
#include "helper/views/main_window.h"
#include "helper/views/tray_menu.h"
#include "unit/helper/loopback_tcp_server.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTcpServer;
using testing::pumpUntil;

using ServingButtonsTest = testing::ServingFixture;

// The Disconnect entries reach the model's operation from the main window's row and from
// the tray menu's, each for its own connection: one bridged, one served by the screen server.
TEST_F(ServingButtonsTest, TheDisconnectButtonsEndTheirOwnConnection) {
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
