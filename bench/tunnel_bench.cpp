// The tunnel endpoint on loopback, in one run: goodput of one connection each way and of
// eight connections together, beside the raw ceiling of one datagram per sendto between
// two plain UDP sockets, in rounds whose first side takes turns; handshake-to-first-byte
// latency over 200 dials; and the goodput a live connection keeps while junk handshake inits
// flood the endpoint, beside a quiet run each.
//
// It enters a network namespace of its own first (it must run as root), so that no
// endpoint ever lists or sends to an address of this machine.
//   tunnel_bench [--seconds S] [--dials N] [--parts raw,one,eight,dials,junk] [--rounds N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_network.h"
#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "platform/random.h"
#include "tunnel/candidate.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using tunnel::TunnelConnection;
using tunnel::TunnelEndpoint;

// Times two tunnel endpoints in one process against each other and against plain sockets. Bench
// owns both endpoints, and its connect() returns a working pair of connection ends. goodput()
// writes at the first end of each pair and reads at the second, so swapping a pair reverses the
// direction measured; it cancels the pairs when done, so each measurement needs new ones. main()
// enters the private network before it builds Bench, collects the figures of each round, and
// prints medians as a share of the raw ceiling.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Binds to port 0, so the kernel picks a free port, and getsockname writes that port back into
// bound, which callers can then use as a destination. The caller closes the descriptor.
int loopbackSocket(sockaddr_in& bound) {
  const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int size = 4 * 1024 * 1024;
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(descriptor, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t length = sizeof bound;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length);
  return descriptor;
}

// One sender thread calling sendto for each 1210-byte datagram (the largest data
// datagram), one receiver thread: datagrams per second that arrive.
double rawCeiling(double seconds) {
  sockaddr_in receiverAddress{}, senderAddress{};
  const int receiver = loopbackSocket(receiverAddress);
  const int sender = loopbackSocket(senderAddress);
  // The reader wakes from recv every 0.2 s to look at stop. Without the timeout it would block for
  // good once the sender is quiet, and join() would hang.
  timeval wait{0, 200000};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop.load(std::memory_order_relaxed)) {
      if (::recv(receiver, buffer.data(), buffer.size(), 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::uint8_t> datagram(1210, 0x03);
  const auto start = Clock::now();
  const auto before = received.load();
  while (secondsSince(start) < seconds) {
    // Reading the clock once for 64 datagrams keeps its cost out of the rate; the run overshoots
    // its time by one batch at most.
    for (int i = 0; i < 64; ++i) {
      ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&receiverAddress),
               sizeof receiverAddress);
    }
  }
  const double elapsed = secondsSince(start);
  // Taken before the reader is stopped, so datagrams still waiting in the receive buffer are not
  // counted. With 810000 counted in 5 s the result is 162000 a second.
  const auto count = received.load() - before;
  stop = true;
  // The reader uses the socket and the locals by reference, so it must end before they go away.
  reader.join();
  ::close(receiver);
  ::close(sender);
  return static_cast<double>(count) / elapsed;
}

// Holds the answering and the dialing endpoint and the pool that runs them. The accept callback
// captures this and runs on its own schedule, so the object must stay in place while the answering
// endpoint lives; the mutex guards accepted between that callback and connect(). The pool is
// declared first and so is destroyed last.
struct Bench {
  platform::IoPool pool{4};
  tunnel::DeviceIdentity answerIdentity;
  tunnel::DeviceIdentity dialIdentity;
  std::shared_ptr<TunnelEndpoint> answer;
  std::shared_ptr<TunnelEndpoint> dial;
  std::mutex mutex;
  std::condition_variable changed;
  // Grows by one for each connection answered and is emptied in the destructor, so the answering
  // ends stay referenced until then, even after their dialing ends are cancelled.
  std::vector<std::shared_ptr<TunnelConnection>> accepted;

  Bench() {
    answer = TunnelEndpoint::create(
        answerIdentity, 0, true, [](platform::ByteView) { return true; },
        [this](std::shared_ptr<TunnelConnection> connection) {
          std::lock_guard lock(mutex);
          accepted.push_back(std::move(connection));
          changed.notify_all();
        },
        pool.context());
    dial = TunnelEndpoint::create(dialIdentity, 0, true, {}, {}, pool.context());
  }
  ~Bench() {
    {
      // The lock covers the clearing alone: the accept callback takes the same mutex, and must not
      // find it held while the endpoints close.
      std::lock_guard lock(mutex);
      accepted.clear();
    }
    answer->close();
    dial->close();
    answer.reset();
    dial.reset();
    pool.stop();
  }

  // Blocks the calling thread until the coroutine ends, and rethrows what it threw. Call it from
  // outside the pool: on a pool thread it would hold up a thread that the work itself may need.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(pool.context(), std::move(work), boost::asio::use_future).get();
  }

  // Returns the dialing end first and the answering end second, after one byte has crossed. The
  // new answering end is recognised by accepted growing past its earlier size, so two calls must
  // not overlap, or one could take the other's connection.
  std::pair<std::shared_ptr<TunnelConnection>, std::shared_ptr<TunnelConnection>> connect() {
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = accepted.size();
    }
    auto dialed = run(dial->connect(answerIdentity.publicKeys(),
                                    {tunnel::Candidate(tunnel::Candidate::Kind::host, "127.0.0.1", answer->localPort())},
                                    std::nullopt, 5.0));
    // The answering side makes its connection at the first data packet.
    run(dialed->write(platform::Bytes(1, 0)));
    std::unique_lock lock(mutex);
    // The callback may run before this wait begins. The predicate compares sizes under the lock,
    // so that early notification is not lost.
    changed.wait(lock, [&] { return accepted.size() > before; });
    auto answered = accepted.back();
    lock.unlock();
    // Takes the opening byte out of the stream, so that later readers count only their own data.
    // The lock is released first because this read blocks.
    run(answered->read(1));
    return {dialed, answered};
  }
};

// Looks at stop only between writes, so a write that is waiting ends through cancel() on the
// connection. The flag is held by reference and must outlive the coroutine, which goodput()
// ensures by waiting for the futures.
boost::asio::awaitable<void> pump(std::shared_ptr<TunnelConnection> connection, std::atomic<bool>& stop) {
  const platform::Bytes chunk(256 * 1024, 0x5a);
  while (!stop.load()) co_await connection->write(chunk);
}

boost::asio::awaitable<void> drain(std::shared_ptr<TunnelConnection> connection, std::atomic<std::uint64_t>& counter,
                                   std::atomic<bool>& stop) {
  while (!stop.load()) {
    const auto bytes = co_await connection->read(262144);
    // An empty read ends the loop, since going round again could spin without making progress.
    if (bytes.empty()) break;
    counter.fetch_add(bytes.size(), std::memory_order_relaxed);
  }
}

// Bytes per second from the writers to the readers, measured after a warm-up second.
double goodput(Bench& bench, const std::vector<std::pair<std::shared_ptr<TunnelConnection>, std::shared_ptr<TunnelConnection>>>& links,
               double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::vector<std::future<void>> work;
  for (const auto& [from, to] : links) {
    work.push_back(boost::asio::co_spawn(bench.pool.context(), pump(from, stop), boost::asio::use_future));
    work.push_back(boost::asio::co_spawn(bench.pool.context(), drain(to, received, stop), boost::asio::use_future));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto start = Clock::now();
  const auto before = received.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Uses the difference of two readings, which leaves the warm-up out, and the time really slept:
  // from 120 MB to 620 MB in 5 s is 100 MB/s.
  const double rate = static_cast<double>(received.load() - before) / secondsSince(start);
  // How the streams saw it: a low goodput with gaps filled is loss, one without is the
  // window or the pacing.
  double slowest = 0;
  long long segments = 0, gaps = 0;
  for (const auto& [from, to] : links) {
    // Asked for while the connections are still live, before the cancelling below; a pair with
    // either side's figures absent is left out of the printed line.
    const auto sender = bench.run(from->statistics());
    const auto receiver = bench.run(to->statistics());
    if (!sender || !receiver) continue;
    slowest = std::max(slowest, sender->roundTripTime.value_or(0));
    segments += receiver->dataSegmentsReceived;
    gaps += receiver->gapsFilled;
  }
  std::printf("  (round trip %.3f ms%s, %lld segments received, %lld filled a gap)\n", slowest * 1000,
              links.size() > 1 ? " at most" : "", segments, gaps);
  // The flag goes up before the cancelling, so a coroutine released by cancel() does not start
  // another operation.
  stop = true;
  for (const auto& [from, to] : links) {
    from->cancel();
    to->cancel();
  }
  for (auto& w : work) {
    // Cancelled operations may end in an exception. Swallowing it here lets the loop wait for the
    // remaining coroutines, which still refer to stop and received.
    try {
      w.get();
    } catch (...) {
    }
  }
  return rate;
}

// Takes its own copy to sort and picks the nearest rank without interpolating. For 200 values, p
// 0.5 gives 99.5 + 0.5, index 100; p 0.99 gives 197.51, index 197; p 1.0 gives index 199, the
// largest. The values must not be empty, since size() - 1 would wrap; main() makes at least one
// dial.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The tunnel endpoint on loopback: goodput beside the raw ceiling of plain UDP, dial latency and the "
               "goodput kept under junk handshakes (as root: it runs in a network namespace of its own).",
               "tunnel_bench"};
  // Each goodput also spends a warm-up second. With the defaults a round measures for 3 x 6 s plus
  // 5 s for the raw ceiling, 23 s in all, and the junk part takes 6 x 6 s.
  double seconds = 5;
  int dials = 200;
  // An even number lets both sides go first equally often.
  int rounds = 2;
  std::vector<std::string> parts{"raw", "one", "eight", "dials", "junk"};
  app.add_option("--seconds", seconds, "how long each goodput is measured")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--dials", dials, "dials timed to their first byte")->check(CLI::Range(1, 1'000'000))->capture_default_str();
  app.add_option("--parts", parts, "the parts to run")
      ->delimiter(',')
      ->check(CLI::IsMember({"raw", "one", "eight", "dials", "junk"}))
      ->capture_default_str();
  app.add_option("--rounds", rounds, "rounds of the raw ceiling and the goodputs, each going first in every other one")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  // Must come before Bench: a Linux socket stays in the namespace it was made in, and new threads
  // inherit the namespace of the thread that starts them.
  if (!bench::enterPrivateNetwork()) return 1;
  constexpr double mb = 1e6;
  constexpr double payload = 1176;
  // Only membership counts, so the order of the parts on the command line changes nothing and a
  // repeated part runs once.
  const auto wanted = [&parts](const char* part) { return std::find(parts.begin(), parts.end(), part) != parts.end(); };

  Bench bench;
  // The ceiling and the goodputs measured against it take turns in each round.
  std::vector<double> ceilings, ups, downs, eights;
  if (wanted("raw") || wanted("one") || wanted("eight")) {
    for (int round = 0; round < rounds; ++round) {
      bench::inTurn(
          static_cast<std::size_t>(round),
          [&] {
            if (wanted("one")) {
              ups.push_back(goodput(bench, {bench.connect()}, seconds));
              // A second pair is needed because goodput() cancelled the first. Swapping its ends
              // below makes the answering side write.
              const auto back = bench.connect();
              downs.push_back(goodput(bench, {{back.second, back.first}}, seconds));
            }
            if (wanted("eight")) {
              std::vector<std::pair<std::shared_ptr<TunnelConnection>, std::shared_ptr<TunnelConnection>>> links;
              for (int i = 0; i < 8; ++i) links.push_back(bench.connect());
              eights.push_back(goodput(bench, links, seconds));
            }
          },
          [&] {
            if (wanted("raw")) ceilings.push_back(rawCeiling(seconds));
          });
      std::string line;
      char figure[96];
      if (!ceilings.empty()) {
        std::snprintf(figure, sizeof figure, "; raw ceiling %.0f datagrams/s", ceilings.back());
        line += figure;
      }
      if (!ups.empty()) {
        std::snprintf(figure, sizeof figure, "; one connection %.1f MB/s dialing -> answering, %.1f MB/s back", ups.back() / mb,
                      downs.back() / mb);
        line += figure;
      }
      if (!eights.empty()) {
        std::snprintf(figure, sizeof figure, "; eight together %.1f MB/s", eights.back() / mb);
        line += figure;
      }
      // Each piece starts with "; ", so the first two characters are skipped. The min keeps the
      // pointer inside the string should the line be empty.
      std::printf("round %d: %s\n", round + 1, line.c_str() + std::min<std::size_t>(2, line.size()));
    }
  }
  // Without a raw measurement the shares rest on an assumed rate, and the printed line says so.
  // 162000 datagrams of 1176 payload bytes make 190.5 MB/s, so a goodput of 95.3 MB/s shows as
  // 0.50.
  const double ceiling = ceilings.empty() ? 162000 : bench::median(ceilings);
  const double ceilingPayload = ceiling * payload;
  const std::string of = rounds > 1 ? "median of " + std::to_string(rounds) + " rounds, " : "";
  std::printf("raw ceiling, one 1210-byte datagram per sendto: %s%.0f datagrams/s = %.1f MB/s of stream payload\n",
              ceilings.empty() ? "assumed, " : of.c_str(), ceiling, ceilingPayload / mb);
  if (!ups.empty()) {
    std::printf("one connection, dialing -> answering: %s%.1f MB/s (%.2f of the raw ceiling)\n", of.c_str(),
                bench::median(ups) / mb, bench::median(ups) / ceilingPayload);
    std::printf("one connection, answering -> dialing: %s%.1f MB/s (%.2f of the raw ceiling)\n", of.c_str(),
                bench::median(downs) / mb, bench::median(downs) / ceilingPayload);
  }
  if (!eights.empty()) {
    std::printf("eight connections together: %s%.1f MB/s (%.2f of the raw ceiling)\n", of.c_str(),
                bench::median(eights) / mb, bench::median(eights) / ceilingPayload);
  }
  if (wanted("dials")) {
    std::vector<double> latencies;
    for (int i = 0; i < dials; ++i) {
      const auto start = Clock::now();
      auto [dialed, answered] = bench.connect();
      // connect() returns after the answering side has read its byte, so this covers the dial, the
      // first write and that read. The cancel comes after the clock is read and is not timed.
      latencies.push_back(secondsSince(start) * 1000);
      dialed->cancel();
    }
    std::printf("handshake to first byte over %d dials: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", dials,
                percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
  }
  if (wanted("junk")) {
    // Junk inits: well-formed length and type, random content, so each costs the answering
    // side the Noise work up to the failed decryption of the static key. Each flood has a
    // quiet run of its own beside it, the two taking turns at going first.
    const std::vector<double> offers{1000.0, 5000.0, 20000.0};
    for (std::size_t i = 0; i < offers.size(); ++i) {
      const double offered = offers[i];
      double quiet = 0, kept = 0, rate = 0;
      bench::inTurn(
          i,
          [&] {
            // Connected before the flood starts, so the figure is for an established connection
            // and not for a handshake under load.
            const auto link = bench.connect();
            std::atomic<bool> stop{false};
            std::atomic<std::uint64_t> sent{0};
            std::thread flood([&] {
              sockaddr_in bound{};
              const int socket = loopbackSocket(bound);
              sockaddr_in target{};
              target.sin_family = AF_INET;
              target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              target.sin_port = htons(bench.answer->localPort());
              platform::Bytes junk(109);
              const auto start = Clock::now();
              while (!stop.load()) {
                // Holds the average rate by comparing the count with what the elapsed time allows.
                // At 5000/s, 200 us allow one more datagram, at 20000/s four; a thread that falls
                // behind sends without sleeping until it has caught up.
                if (static_cast<double>(sent.load()) > offered * secondsSince(start)) {
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                  continue;
                }
                platform::randomFill(junk);
                // Set after the fill, which would otherwise overwrite it.
                junk[0] = 0x01;
                ::sendto(socket, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
                sent.fetch_add(1);
              }
              ::close(socket);
            });
            const auto start = Clock::now();
            kept = goodput(bench, {link}, seconds);
            // The rate really reached, which can fall short of the one offered. It spans the whole
            // goodput() call, warm-up included, and is read before the flood is told to stop.
            rate = static_cast<double>(sent.load()) / secondsSince(start);
            stop = true;
            // The thread refers to stop and sent, so it must end before this lambda returns.
            flood.join();
          },
          [&] { quiet = goodput(bench, {bench.connect()}, seconds); });
      std::printf("junk inits at %.0f/s: a live connection keeps %.1f MB/s (%.2f of %.1f MB/s without them)\n", rate,
                  kept / mb, kept / quiet, quiet / mb);
    }
  }
  return 0;
}
