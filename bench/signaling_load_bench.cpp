// Load on the signaling server: 1,000 logged-in clients on loopback forward 100,000 signed
// messages among themselves. Prints the rate, the latency from send to delivery, losses,
// and the server's memory.
//   signaling_load_bench [clients] [messages]

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tunnel/signaling_client.h"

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

}  // namespace

int main(int argc, char** argv) {
  const int clientCount = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int messageCount = argc > 2 ? std::stoi(argv[2]) : 100000;
  raiseDescriptorLimit();

  testing_support::TempDir dir;
  const std::string info = dir.file("server.info");
  testing_support::ChildProcess server({ZEZ_SIGNALING_SERVER, "--info-file", info}, dir.file("server.log"));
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
  std::vector<double> sentAt(messageCount, 0), latency(messageCount, -1);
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
        const int seq = std::stoi(message->id);
        if (latency[seq] >= 0) {
          ++duplicates;
          return;
        }
        latency[seq] = now - sentAt[seq];
        ++delivered;
      };
      logins.push_back(asio::co_spawn(pool.context(), clients[i]->connect(std::move(onMessage), [](std::exception_ptr) {}),
                                      asio::use_future));
    }
    for (auto& login : logins) login.get();
  }
  const double loginSeconds = std::chrono::duration<double>(Clock::now() - loginStart).count();
  const auto loggedIn = memoryOf(server.pid());

  // Every client sends its share in order, all clients at once, with at most `window`
  // messages under way in all: the latency is then the server's, not a queue of 100,000.
  constexpr int window = 1000;
  std::atomic<int> sent{0};
  const auto start = Clock::now();
  std::vector<std::future<void>> senders;
  for (int c = 0; c < clientCount; ++c) {
    auto send = [&, c]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor);
      for (int seq = c; seq < messageCount; seq += clientCount) {
        while (sent.load() - delivered.load() >= window) {
          pause.expires_after(std::chrono::microseconds(200));
          co_await pause.async_wait(asio::use_awaitable);
        }
        ++sent;
        tunnel::TunnelMessage message;
        message.kind = tunnel::TunnelMessage::Kind::offer;
        message.from = ids[c];
        message.to = ids[(c + 1 + seq / clientCount % (clientCount - 1)) % clientCount];
        message.time = platform::wallTime();
        message.id = std::to_string(seq);
        message.candidates = std::vector<tunnel::Candidate>{};
        sentAt[seq] = platform::uptime();
        co_await clients[c]->send(message);
      }
    };
    senders.push_back(asio::co_spawn(pool.context(), std::move(send), asio::use_future));
  }
  for (auto& sender : senders) sender.get();
  const bool all = testing_support::waitUntil([&] { return delivered.load() == messageCount; }, std::chrono::seconds(60));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto loaded = memoryOf(server.pid());

  std::vector<double> times;
  for (double t : latency) {
    if (t >= 0) times.push_back(t * 1000);
  }
  std::sort(times.begin(), times.end());
  auto percentile = [&](double p) { return times.empty() ? 0.0 : times[static_cast<std::size_t>(p * (times.size() - 1))]; };

  std::printf("signaling server load on loopback: %d clients logged in in %.2f s\n", clientCount, loginSeconds);
  std::printf("  at most %d messages under way at once\n", window);
  std::printf("  forwarded %d of %d messages (%d lost, %d duplicated) in %.2f s: %.0f messages/s\n", delivered.load(),
              messageCount, messageCount - delivered.load(), duplicates.load(), seconds, delivered.load() / seconds);
  std::printf("  latency send to delivery: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(0.5), percentile(0.99),
              times.empty() ? 0.0 : times.back());
  std::printf("  server memory: %.1f MiB idle, %.1f MiB with %d clients, %.1f MiB after the run (peak %.1f MiB)\n",
              baseline.first / 1024.0, loggedIn.first / 1024.0, clientCount, loaded.first / 1024.0, loaded.second / 1024.0);

  for (auto& client : clients) client->close();
  clients.clear();
  server.stop();
  pool.stop();
  return all ? 0 : 1;
}
