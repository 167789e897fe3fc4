// A disk whose syncing write takes a second, under the real helper model, its tunnel host
// and a controller of the system's own dialer: a second connection's last-connection time
// is written while a first, bridged to a TCP echo, carries bytes. The first's round trips
// go on meanwhile, and a change from the GUI thread returns at once; the file gets the
// newest state once the disk is done. And a change still on its way to a slow disk when
// the helper quits is on it before the event loop returns.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "integration/helper/live_helper.h"
#include "platform/atomic_file.h"
#include "unit/helper/loopback_tcp_server.h"
#include "unit/helper/model_fixture.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTcpServer;
using testing::pumpUntil;
using Clock = std::chrono::steady_clock;
using Connection = testing::LiveHelper::Connection;

constexpr auto kSlowSync = 1s;
constexpr std::size_t kMessage = 512;

// Echoes every connection on 127.0.0.1, each on a thread of its own, until it goes.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::lock_guard guard(mutex_);
        sockets_.push_back(connection);
        echoes_.emplace_back([connection] {
          std::uint8_t buffer[65536];
          for (;;) {
            const auto count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0 || !LoopbackTcpServer::writeAll(connection, {buffer, static_cast<std::size_t>(count)})) {
              return;
            }
          }
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (const int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
    for (auto& echo : echoes_) echo.join();
    for (const int socket : sockets_) ::close(socket);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> echoes_;
};

struct RoundTrip {
  Clock::time_point sent, back;
};

// Sends kMessage bytes and reads them back, again and again, until `stop`.
boost::asio::awaitable<std::vector<RoundTrip>> pingPong(Connection connection, const std::atomic<bool>& stop) {
  std::vector<RoundTrip> trips;
  const platform::Bytes message(kMessage, 0x5a);
  while (!stop.load()) {
    const auto sent = Clock::now();
    co_await connection->write(message);
    std::size_t received = 0;
    while (received < kMessage) {
      const auto bytes = co_await connection->read(kMessage - received);
      if (bytes.empty()) co_return trips;
      received += bytes.size();
    }
    trips.push_back({sent, Clock::now()});
  }
  co_return trips;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HelperSlowDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    live_.environment().set(kTargetPortVariable, std::to_string(echo_.port()));
    live_.environment().set(kAutoAnswerVariable, "accept");
    ASSERT_TRUE(live_.start(windows_));
  }
  void TearDown() override {
    platform::setSyncHookForTests({});
    for (const auto& connection : connections_) connection->cancel();
  }

  // The dialed connection, once the helper serves it as its `count`th.
  Connection served(std::future<Connection>& dialed, std::size_t count) {
    EXPECT_TRUE(pumpUntil([&] { return dialed.wait_for(0s) == std::future_status::ready; }, 30s));
    auto connection = dialed.get();
    connections_.push_back(connection);
    EXPECT_TRUE(pumpUntil([&] { return model().connections().size() == count; }, 10s));
    return connection;
  }
  HelperModel& model() { return live_.model(); }
  const std::string& deviceID() const { return live_.device().deviceID; }
  std::filesystem::path settingsFile() { return live_.environment().home() / HelperStore::kDeviceSettingsFile; }

  EchoServer echo_;
  testing::FakeWindows windows_;
  testing::LiveHelper live_;
  std::vector<Connection> connections_;
};

TEST_F(HelperSlowDisk, ASlowSettingsWriteStallsNeitherTheTunnelNorTheGuiThread) {
  auto dialed = live_.dial(20);
  const Connection first = served(dialed, 1);
  ASSERT_TRUE(pumpUntil([&] { return readText(settingsFile()).find(deviceID()) != std::string::npos; }, 10s))
      << "the first connection's time was not written";

  std::atomic<Clock::rep> slowStarted{0}, slowEnded{0};
  platform::setSyncHookForTests([&](const std::filesystem::path& path) {
    if (path.filename() != HelperStore::kDeviceSettingsFile) return;
    Clock::rep none = 0;
    if (!slowStarted.compare_exchange_strong(none, Clock::now().time_since_epoch().count())) return;
    std::this_thread::sleep_for(kSlowSync);
    slowEnded = Clock::now().time_since_epoch().count();
  });

  std::atomic<bool> stop{false};
  auto trips = boost::asio::co_spawn(live_.pool().context(), pingPong(first, stop), boost::asio::use_future);
  auto second = live_.dial(20);
  ASSERT_TRUE(pumpUntil([&] { return slowStarted.load() != 0; }, 30s)) << "the second connection wrote nothing";
  // The user switches automatic acceptance on while the disk is busy.
  const auto changeStarted = Clock::now();
  model().store().setAcceptsAutomatically(deviceID(), true);
  const auto changeTook = Clock::now() - changeStarted;
  served(second, 2);
  ASSERT_TRUE(pumpUntil([&] { return slowEnded.load() != 0; }, 10s));
  stop = true;
  ASSERT_TRUE(pumpUntil([&] { return trips.wait_for(0s) == std::future_status::ready; }, 10s));

  const Clock::time_point from{Clock::duration(slowStarted.load())}, to{Clock::duration(slowEnded.load())};
  int during = 0;
  Clock::duration longest{};
  for (const auto& trip : trips.get()) {
    if (trip.back < from || trip.sent > to) continue;
    ++during;
    longest = std::max(longest, trip.back - trip.sent);
  }
  EXPECT_GE(during, 10) << "the first connection carried almost nothing while the disk was busy";
  EXPECT_LT(longest, 400ms) << "a round trip waited for the disk";
  EXPECT_LT(changeTook, 200ms) << "the GUI thread waited for the disk";
  EXPECT_TRUE(model().store().acceptsAutomatically(deviceID())) << "the change is seen at once";

  // The newest state lands last: automatic acceptance and the second connection's time.
  ASSERT_TRUE(pumpUntil([&] { return readText(settingsFile()).find("\"autoAccept\":[\"" + deviceID()) !=
                                     std::string::npos; },
                        10s))
      << readText(settingsFile());
  HelperStore reread;
  EXPECT_EQ(reread.lastConnected(deviceID()), model().store().lastConnected(deviceID()));
}

}  // namespace
}  // namespace helper

namespace helper {
namespace {

// The helper's process ends without tearing the model down, right after its event loop.
TEST(HelperQuit, AChangeOnItsWayToTheDiskIsOnItWhenTheEventLoopEnds) {
  testing::coreApplication();
  testing::HelperTestEnvironment environment;
  testing::FakeWindows windows;
  HelperModelOptions options;
  options.windows = &windows;
  options.hostFactory = [](HostSetup, HostCallbacks) -> std::unique_ptr<HostLink> {
    throw std::runtime_error("no host in this test");
  };
  options.loginItem = {"/home/someone/build/zezudazudo-helper", "/opt/zez"};
  HelperModel model(std::move(options));

  // The write is held until the helper is quitting.
  std::mutex mutex;
  std::condition_variable changed;
  bool quitting = false;
  platform::setSyncHookForTests([&](const std::filesystem::path& path) {
    if (path.filename() != HelperStore::kDeviceSettingsFile) return;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return quitting; });
  });
  model.store().noteConnected("phone");
  QTimer::singleShot(0, [&] {
    {
      std::lock_guard lock(mutex);
      quitting = true;
    }
    changed.notify_all();
    QCoreApplication::exit(0);
  });
  QCoreApplication::exec();
  EXPECT_NE(readText(environment.home() / HelperStore::kDeviceSettingsFile).find("\"phone\""), std::string::npos);
  platform::setSyncHookForTests({});
}

}  // namespace
}  // namespace helper
