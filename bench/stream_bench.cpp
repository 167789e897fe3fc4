// The reliable stream's figures: goodput in the simulator beside the Mathis estimate for
// its segment size, the cost of one acknowledgement with 1024 segments in flight, and the
// retransmissions that follow a 2 s blackout with 1024 in flight.
//   stream_bench [--seeds N] [--bytes B] [--queue P] [--acks N]
// bench/stream_vs_tcp.sh prints these beside TCP cubic and bbr on a real path.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "sim/network_sim.h"
#include "tunnel/stream/reliable_stream.h"
#include "tunnel/stream/segment.h"

namespace {

using platform::Bytes;
using tunnel::ReliableStream;

struct Options {
  int seeds = 5;
  std::size_t bytes = 50'000'000;
  std::size_t queue = 400;
  long acks = 2'000'000;
};

sim::LinkConfig path(double loss, std::size_t queue, double rate = 100e6) {
  sim::LinkConfig link;
  link.delay = 0.02;
  link.rateBitsPerSecond = rate;
  link.queuePackets = queue;
  link.loss = loss;
  return link;
}

void goodput(const Options& options) {
  const double segment = static_cast<double>(ReliableStream::endpointConfiguration().segmentSize);
  std::printf("simulated path: 100 Mbit/s, 20 ms each way, queue %zu datagrams, loss both ways; "
              "%zu bytes, median of %d seeds\n",
              options.queue, options.bytes, options.seeds);
  std::printf("%-8s %-22s %-22s %-14s %s\n", "loss", "stream goodput Mbit/s", "Mathis (MSS 1176)", "retransmitted",
              "of link rate");
  for (const double loss : {0.0, 0.001, 0.01, 0.05}) {
    std::vector<double> rates;
    std::vector<double> resent;
    for (int seed = 1; seed <= options.seeds; ++seed) {
      sim::Scenario scenario;
      scenario.seed = static_cast<std::uint64_t>(seed);
      scenario.bytes = options.bytes;
      scenario.forward = path(loss, options.queue);
      scenario.backward = path(loss, options.queue);
      const auto outcome = sim::runTransfer(scenario);
      if (!sim::checkOutcome(outcome, true).empty()) {
        std::printf("  seed %d failed: %s\n", seed, sim::checkOutcome(outcome, true).c_str());
        continue;
      }
      rates.push_back(outcome.goodputBitsPerSecond() / 1e6);
      resent.push_back(static_cast<double>(outcome.retransmissions));
    }
    const double mathis = loss > 0 ? segment * 8 / 0.04 * std::sqrt(1.5) / std::sqrt(loss) / 1e6 : 0;
    char mathisText[32];
    std::snprintf(mathisText, sizeof mathisText, loss > 0 ? "%.2f" : "-", mathis);
    std::printf("%-8.3f %-22.2f %-22s %-14.0f %.0f %%\n", loss, bench::median(rates), mathisText, bench::median(resent),
                bench::median(rates));
  }
}

// A stream with 1024 segments in flight and a window of 1024, reached without loss.
ReliableStream fullStream(double& now) {
  ReliableStream stream(ReliableStream::endpointConfiguration(), 0);
  stream.write(Bytes(8 << 20, 1), 0);
  while (stream.congestionWindow() < 1024) {
    stream.outbox().clear();
    now += 0.01;
    stream.receive(tunnel::Segment::ack(stream.nextSeq(), 100000, {}), now);
  }
  while (stream.inflightCount() < 1024) {
    stream.outbox().clear();
    now = *stream.nextDeadline();
    stream.tick(now);
  }
  stream.outbox().clear();
  return stream;
}

void ackCost(const Options& options) {
  double now = 0;
  ReliableStream stream = fullStream(now);
  // Each ACK acknowledges the lowest segment and arrives when the pacing allows exactly
  // one new one, so the table stays at 1024: remove one, grow, check for losses, send one,
  // compute the deadline.
  const double step = 0.01 / (1.25 * 1024);
  const Bytes refill(1 << 20, 2);
  std::uint32_t cumulative = stream.nextSeq() - 1024;
  std::size_t minimum = 1024;
  double deadlines = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < options.acks; ++i) {
    now += step;
    ++cumulative;
    stream.receive(tunnel::Segment::ack(cumulative, 100000, {}), now);
    deadlines += stream.nextDeadline().value_or(0);
    stream.outbox().clear();
    minimum = std::min(minimum, stream.inflightCount());
    if (stream.pendingBytes() < (1 << 20)) stream.write(refill, now);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\none ACK with 1024 in flight (table never below %zu): %.0f ns, %.2f million ACKs/s on one core "
              "(target 1)\n",
              minimum, seconds / static_cast<double>(options.acks) * 1e9,
              static_cast<double>(options.acks) / seconds / 1e6);
  asm volatile("" : : "g"(deadlines) : "memory");

  // The absurd ACK: 255 ranges of [0, 2^32 - 1) against 1024 in flight.
  const std::vector<tunnel::Segment::Range> absurd(255, {0, 4294967295u});
  const Bytes absurdAck = tunnel::Segment::ack(0, 100000, absurd);
  double worst = 0;
  double total = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    double t = 0;
    ReliableStream full = fullStream(t);
    const auto begin = std::chrono::steady_clock::now();
    full.receive(absurdAck, t + 0.001);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (full.inflightCount() >= 1024) std::printf("absurd ACK left the table full\n");
    worst = std::max(worst, took);
    total += took;
  }
  std::printf("ACK of 255 ranges [0, 4294967295) with 1024 in flight: %.1f us on average, %.1f us at worst "
              "(limit 1000 us)\n",
              total / kRounds * 1e6, worst * 1e6);
}

void blackout() {
  // A path fast enough that the window reaches 1024 segments: 1 Gbit/s, 40 ms, no queue
  // limit. The path goes silent for 2 s once the window is full: both directions, or only
  // the data direction (the acknowledgements of what was already under way still arrive).
  std::printf("\n2 s blackout at 3 s on 1 Gbit/s / 40 ms, window 1024:\n");
  for (const bool bothWays : {true, false}) {
    sim::Scenario scenario;
    scenario.bytes = 400'000'000;
    scenario.forward = path(0, 0, 1e9);
    scenario.backward = path(0, 0, 1e9);
    const double from = 3.0;
    const double to = from + 2.0;
    scenario.forward.blackouts = {{from, to}};
    if (bothWays) scenario.backward.blackouts = {{from, to}};
    scenario.countWindow = {from, to + 3.0};
    const auto outcome = sim::runTransfer(scenario);
    const auto check = sim::checkOutcome(outcome, true);
    std::printf("  %-20s %zu in flight at most; %llu segments resent from the blackout until 3 s after it "
                "(%llu in the whole transfer), at most %llu in one burst; %s\n",
                bothWays ? "both directions:" : "data direction only:", outcome.maxInflight,
                static_cast<unsigned long long>(outcome.retransmissionsInWindow),
                static_cast<unsigned long long>(outcome.retransmissions),
                static_cast<unsigned long long>(outcome.largestRetransmissionBurst),
                check.empty() ? "delivered intact" : check.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The reliable stream's goodput in the simulator beside the Mathis estimate, the cost of one "
               "acknowledgement and the retransmissions after a blackout.",
               "stream_bench"};
  Options options;
  app.add_option("--seeds", options.seeds, "simulator runs a loss rate")->check(CLI::Range(1, 1000))->capture_default_str();
  app.add_option("--bytes", options.bytes, "bytes a run sends")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000'000'000}))
      ->capture_default_str();
  app.add_option("--queue", options.queue, "the bottleneck's queue in packets")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}))
      ->capture_default_str();
  app.add_option("--acks", options.acks, "acknowledgements timed")->check(CLI::Range(1L, 1'000'000'000L))->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  goodput(options);
  ackCost(options);
  blackout();
  return 0;
}
