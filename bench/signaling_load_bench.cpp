// Load on the signaling server: 1,000 logged-in clients on loopback forward 100,000 signed
// messages among themselves. Prints the rate, the latency from send to delivery, losses,
// and the server's memory.
//   [SIGNALING_SERVER=path] signaling_load_bench [clients] [messages] [most under way]

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_network.h"
#include "command_line/command_line.h"
#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "platform/one_shot.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tunnel/signaling/signaling_client.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tunnel::SignalingClient;

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// VmRSS and VmHWM of a process, in KiB.
std::pair<long, long> memoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  return {rss, peak};
}

// CPU seconds a process has used, user and system together.
double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start past its ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Load on the signaling server: logged-in clients on loopback forward signed messages among "
               "themselves (as root: it runs in a network namespace of its own). SIGNALING_SERVER=path runs "
               "another build of the server.",
               "signaling_load_bench"};
  int clientCount = 1000;
  int messageCount = 100000;
  int window = 1000;
  app.add_option("clients", clientCount, "logged-in clients")->check(CLI::Range(2, 100'000))->capture_default_str();
  app.add_option("messages", messageCount, "messages forwarded")->check(CLI::Range(1, 100'000'000))->capture_default_str();
  app.add_option("most-under-way", window, "messages sent and not yet delivered, at most")
      ->check(CLI::Range(1, 1'000'000))
      ->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  // Clients and server meet on a loopback of their own, so the load reaches no other
  // interface; the server started below inherits it.
  if (!bench::enterPrivateNetwork()) return 1;
  raiseDescriptorLimit();

  testing_support::TempDir dir;
  const std::string info = dir.file("server.info");
  // Another build of the server, to compare against: SIGNALING_SERVER=path.
  const char* program = std::getenv("SIGNALING_SERVER");
  testing_support::ChildProcess server({program ? program : ZEZ_SIGNALING_SERVER, "--info-file", info}, dir.file("server.log"));
  if (!testing_support::waitUntil([&] { return std::ifstream(info).good(); }, std::chrono::seconds(10))) {
    std::cerr << "the signaling server did not start\n";
    return 1;
  }
  std::string url;
  for (std::ifstream in(info); std::getline(in, url);) {
    if (url.rfind("url=", 0) == 0) break;
  }
  url = url.substr(4);
  const auto baseline = memoryOf(server.pid());

  platform::IoPool pool(4);
  std::vector<std::shared_ptr<SignalingClient>> clients;
  std::vector<std::string> ids;

  // What each message is waiting for; the receive loops and the lanes meet here.
  struct InFlight {
    double sentAt = 0;
    double latency = -1;
    platform::OneShotResolver<void> arrived;
  };
  std::mutex flightMutex;
  std::vector<InFlight> flights(messageCount);
  std::atomic<int> delivered{0}, duplicates{0};

  const auto loginStart = Clock::now();
  for (int i = 0; i < clientCount; ++i) {
    tunnel::DeviceIdentity identity;
    ids.push_back(identity.deviceID());
    clients.push_back(SignalingClient::make(*platform::Url::parse(url), identity, {pool.context().get_executor(), {}}));
  }
  // Logs in in batches, as a crowd of devices would arrive, so the listen backlog holds.
  for (int start = 0; start < clientCount; start += 100) {
    std::vector<std::future<tunnel::UDPService>> logins;
    for (int i = start; i < std::min(clientCount, start + 100); ++i) {
      auto onMessage = [&](SignalingClient::Incoming incoming) {
        const auto now = platform::uptime();
        const auto message = tunnel::TunnelMessage::peek(incoming.body);
        if (!message) return;
        const auto seq = static_cast<std::size_t>(std::stoi(message->id));
        platform::OneShotResolver<void> arrived;
        {
          std::lock_guard lock(flightMutex);
          auto& flight = flights.at(seq);
          if (flight.latency >= 0) {
            ++duplicates;
            return;
          }
          flight.latency = now - flight.sentAt;
          arrived = std::move(flight.arrived);
        }
        ++delivered;
        arrived.resolve();
      };
      logins.push_back(asio::co_spawn(pool.context(), clients[i]->connect(std::move(onMessage), [](std::exception_ptr) {}),
                                      asio::use_future));
    }
    for (auto& login : logins) login.get();
  }
  const double loginSeconds = std::chrono::duration<double>(Clock::now() - loginStart).count();
  const auto loggedIn = memoryOf(server.pid());

  // `window` lanes, each sending its next message once the last one it sent has arrived:
  // never more than `window` under way, so the latency is the server's and not that of a
  // queue of 100,000. Message `seq` goes from client seq % clients to another client that
  // changes with each round, so every client both sends and receives.
  std::atomic<int> next{0};
  std::atomic<bool> givenUp{false};
  const double serverCpuBefore = cpuSecondsOf(server.pid());
  const auto start = Clock::now();
  std::vector<std::future<void>> lanes;
  for (int lane = 0; lane < std::min(window, messageCount); ++lane) {
    auto run = [&]() -> asio::awaitable<void> {
      for (int seq = next++; seq < messageCount && !givenUp; seq = next++) {
        const int c = seq % clientCount;
        tunnel::TunnelMessage message;
        message.kind = tunnel::TunnelMessage::Kind::offer;
        message.from = ids[c];
        message.to = ids[(c + 1 + seq / clientCount % (clientCount - 1)) % clientCount];
        message.time = platform::wallTime();
        message.id = std::to_string(seq);
        message.candidates = std::vector<tunnel::Candidate>{};
        auto [arrival, arrived] = platform::makeOneShot<void>();
        {
          std::lock_guard lock(flightMutex);
          flights[seq].arrived = std::move(arrived);
          flights[seq].sentAt = platform::uptime();
        }
        co_await clients[c]->send(message);
        try {
          co_await arrival.wait();
        } catch (const std::exception&) {
          co_return;  // given up on: the run is over
        }
      }
    };
    lanes.push_back(asio::co_spawn(pool.context(), std::move(run), asio::use_future));
  }
  const bool all = testing_support::waitUntil([&] { return delivered.load() == messageCount; }, std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double serverCpu = cpuSecondsOf(server.pid()) - serverCpuBefore;
  if (!all) {
    // Lost messages would hold their lanes for ever.
    givenUp = true;
    std::lock_guard lock(flightMutex);
    for (auto& flight : flights) flight.arrived.fail(std::runtime_error("lost"));
  }
  for (auto& lane : lanes) lane.get();
  const auto loaded = memoryOf(server.pid());

  std::vector<double> times;
  for (const auto& flight : flights) {
    if (flight.latency >= 0) times.push_back(flight.latency * 1000);
  }
  std::sort(times.begin(), times.end());
  auto percentile = [&](double p) { return times.empty() ? 0.0 : times[static_cast<std::size_t>(p * (times.size() - 1))]; };

  std::printf("signaling server load on loopback: %d clients logged in in %.2f s\n", clientCount, loginSeconds);
  std::printf("  at most %d messages under way at once\n", window);
  std::printf("  forwarded %d of %d messages (%d lost, %d duplicated) in %.2f s: %.0f messages/s\n", delivered.load(),
              messageCount, messageCount - delivered.load(), duplicates.load(), seconds, delivered.load() / seconds);
  std::printf("  server CPU: %.2f s, %.1f us per message\n", serverCpu, serverCpu * 1e6 / std::max(1, delivered.load()));
  std::printf("  latency send to delivery: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(0.5), percentile(0.99),
              times.empty() ? 0.0 : times.back());
  std::printf("  server memory: %.1f MiB idle, %.1f MiB with %d clients, %.1f MiB after the run (peak %.1f MiB)\n",
              baseline.first / 1024.0, loggedIn.first / 1024.0, clientCount, loaded.first / 1024.0, loaded.second / 1024.0);

  for (auto& client : clients) client->close();
  clients.clear();
  server.stop();
  pool.stop();
  std::ifstream logFile(dir.file("server.log"), std::ios::binary);
  const std::string logText((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  std::printf("  server log: %zu lines, %.1f KiB\n", static_cast<std::size_t>(std::count(logText.begin(), logText.end(), '\n')),
              logText.size() / 1024.0);
  return all ? 0 : 1;
}
