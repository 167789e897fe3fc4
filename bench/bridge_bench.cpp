// Standard mode's goodput: bytes from a local TCP source through the bridge and one tunnel
// connection on loopback, beside the same tunnel connection fed from memory, in rounds of
// one run whose first side takes turns. The source stands in for a VNC server that sends as
// fast as the bridge takes.
//
// It enters a network namespace of its own first (it must run as root), so that no
// endpoint ever lists or sends to an address of this machine.
//   bridge_bench [--seconds S] [--rounds N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_network.h"
#include "command_line/command_line.h"
#include "helper/bridge.h"
#include "unit/tunnel/endpoint_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using tunnel::TunnelConnection;
using tunnel::testing::EndpointPair;

// Accepts one connection at a time and sends 256 KiB chunks into it until the reader goes.
class TcpSource {
 public:
  TcpSource() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const std::vector<std::uint8_t> chunk(helper::Bridge::kChunkSize, 0x5a);
      for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        while (::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(connection);
      }
    });
  }
  ~TcpSource() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

boost::asio::awaitable<void> pump(std::shared_ptr<TunnelConnection> connection, std::atomic<bool>& stop) {
  const platform::Bytes chunk(helper::Bridge::kChunkSize, 0x5a);
  while (!stop.load()) co_await connection->write(chunk);
}

boost::asio::awaitable<void> drain(std::shared_ptr<TunnelConnection> connection, std::atomic<std::uint64_t>& counter) {
  for (;;) {
    const auto bytes = co_await connection->read(helper::Bridge::kChunkSize);
    if (bytes.empty()) break;
    counter.fetch_add(bytes.size(), std::memory_order_relaxed);
  }
}

// Bytes per second that reach the controller's side, after a warm-up second.
double round(EndpointPair& pair, bool bridged, std::uint16_t sourcePort, double seconds) {
  auto [controller, served] = pair.connectPair();
  if (!controller || !served) {
    std::fprintf(stderr, "bridge_bench: no connection\n");
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  helper::Bridge::Stop stopBridge;
  std::future<void> feeding;
  if (bridged) {
    stopBridge = helper::Bridge::run(served, sourcePort, [] {}, pair.pool().context());
  } else {
    feeding = tunnel::testing::start(pair, pump(served, stop));
  }
  auto draining = tunnel::testing::start(pair, drain(controller, received));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto start = Clock::now();
  const auto before = received.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double rate =
      static_cast<double>(received.load() - before) / std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  if (stopBridge) stopBridge();
  served->cancel();
  controller->cancel();
  for (auto* work : {&feeding, &draining}) {
    if (!work->valid()) continue;
    try {
      work->get();
    } catch (...) {
    }
  }
  return rate;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The goodput from a local TCP source through the bridge and one tunnel connection, beside that "
               "connection fed from memory (as root: it runs in a network namespace of its own).",
               "bridge_bench"};
  double seconds = 3;
  int rounds = 3;
  app.add_option("--seconds", seconds, "how long each side of a round runs")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--rounds", rounds, "rounds, each side once a round")->check(CLI::Range(1, 1000))->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  if (!bench::enterPrivateNetwork()) return 1;
  TcpSource source;
  std::vector<double> alone, bridged;
  {
    EndpointPair pair;
    for (int r = 0; r < rounds; ++r) {
      bench::inTurn(
          static_cast<std::size_t>(r), [&] { bridged.push_back(round(pair, true, source.port(), seconds)); },
          [&] { alone.push_back(round(pair, false, source.port(), seconds)); });
      std::printf("round %d: tunnel alone %.1f MB/s, TCP source through the bridge %.1f MB/s\n", r + 1,
                  alone.back() / 1e6, bridged.back() / 1e6);
    }
  }
  const double ratio = median(bridged) / median(alone);
  std::printf("median of %d rounds: tunnel alone %.1f MB/s, through the bridge %.1f MB/s, ratio %.2f (target >= 0.80)\n",
              rounds, median(alone) / 1e6, median(bridged) / 1e6, ratio);
  return 0;
}
