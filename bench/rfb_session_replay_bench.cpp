// Decoding throughput of the client session beside libvncclient: a session recorded from
// Xvnc (1920 × 1080 of noise, whole-screen ZRLE updates) is replayed over loopback TCP as
// fast as the client reads it, to RFBSession and to libvncclient in turn, pair after pair in
// the same run; the figure to quote is the median of the pairs' ratios, which a change of
// load on the machine moves far less than either side's best round. Then the outbound
// queue under a slow write: 10,000 pointer events while one write is in flight.
//   rfb_session_replay_bench [updates] [ours|theirs] [--pairs N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "recording_replay.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "support/child_process.h"
#include "support/rfb_recorder.h"
#include "support/scripted_stream.h"
#include "support/video_fixtures.h"
#include "support/vnc_server.h"
#include "support/x_screen.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ours(int port) {
  platform::IoPool pool(2);
  auto stream = boost::asio::co_spawn(pool.context(),
                                      rfb::TCPByteStream::connect(pool.makeStrand(), "127.0.0.1", static_cast<std::uint16_t>(port)),
                                      boost::asio::use_future)
                    .get();
  auto framebuffer = std::make_shared<rfb::Framebuffer>(0, 0);
  auto session = std::make_shared<rfb::RFBSession>(stream, framebuffer, rfb::RFBPictureQuality::standard, nullptr, false,
                                                   std::nullopt, pool.context());
  const auto start = Clock::now();
  session->start({"", "", true, std::nullopt});
  while (!session->events().ended()) session->events().waitNext(1s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  session.reset();
  pool.stop();
  return seconds;
}

double theirs(int port) {
  const auto start = Clock::now();
  rfbClient* client = bench_support::connectLibvncclient(port);
  if (client == nullptr) {
    std::fprintf(stderr, "libvncclient could not connect\n");
    std::exit(1);
  }
  while (WaitForMessage(client, 5'000'000) >= 0 && HandleRFBServerMessage(client)) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rfbClientCleanup(client);
  return seconds;
}

rusage usage() {
  rusage now{};
  getrusage(RUSAGE_SELF, &now);
  return now;
}

// Page faults and context switches of each round: fresh memory and wake-ups are what a
// session pays for beside its decoding.
struct Costs {
  std::vector<double> faults, switches;
  void add(const rusage& before, const rusage& after) {
    faults.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
    switches.push_back(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw));
  }
};

// Pointer events while one write is held in flight: how many writes carry them.
std::size_t writesForPointerBurst() {
  platform::IoPool pool(2);
  testing_support::ScriptedStream server;
  auto framebuffer = std::make_shared<rfb::Framebuffer>(0, 0);
  auto session = std::make_shared<rfb::RFBSession>(server.stream(), framebuffer, rfb::RFBPictureQuality::standard,
                                                   nullptr, false, std::nullopt, pool.context());
  session->start({"", "", true, std::nullopt});
  const std::uint8_t init[] = {0x07, 0x80, 0x04, 0x38, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  server.send("RFB 003.008\n");
  server.send(platform::Bytes{1, 1, 0, 0, 0, 0});
  server.send(platform::ByteView(init, sizeof init));
  while (!session->events().ended()) {
    const auto event = session->events().waitNext(5s);
    if (!event || event->is<rfb::RFBEvent::Ready>()) break;
  }
  server.waitForWritten(12 + 1 + 1 + 20 + 4 + 28 + 10);
  server.receiveAll();
  const auto before = server.writeSizes().size();
  server.holdWrites();
  session->sendPointer(0, 0, 0, false);
  testing_support::waitUntil([&] { return server.heldWrites() == 1; }, 5s);
  for (int i = 0; i < 10'000; ++i) session->sendPointer(i % 1920, i % 1080, 1, false);
  server.releaseWrites();
  server.waitForWritten(6 * 10'001);
  std::this_thread::sleep_for(100ms);
  const auto writes = server.writeSizes().size() - before;
  session->stop();
  while (!session->events().ended()) session->events().waitNext(1s);
  session.reset();
  pool.stop();
  return writes;
}

int run(int updates, const std::string& side, int pairs) {
  testing_support::TemporaryDirectory directory;
  std::printf("recording %d whole-screen ZRLE updates of 1920x1080 noise from Xvnc...\n", updates);
  testing_support::RfbRecording recording;
  {
    testing_support::VncServer server(testing_support::VncServer::Kind::xvnc, std::nullopt, 1920, 1080);
    const testing_support::ShownPicture shown(server.display(), testing_support::makeNoisePicture(1920, 1080),
                                              directory.path());
    testing_support::movePointer(server.display(), 1919, 1079);
    recording = testing_support::recordRfbSession(server.port(), {16}, updates, 120);
  }
  double pixels = 0;
  for (const auto& update : recording.updates)
    for (const auto& r : update)
      if (r.encoding == 16) pixels += double(r.width) * r.height;
  std::printf("recording: %zu bytes, %.1f Mpixel in ZRLE\n", recording.serverStream.size(), pixels / 1e6);

  bench_support::ReplayServer server(recording.serverStream);
  // One side alone, for a profiler to attach to once "go" is printed.
  if (side == "ours" || side == "theirs") {
    std::printf("go\n");
    std::this_thread::sleep_for(3s);
    double best = 1e9;
    // Round 1 is the first connection, which costs either side several times a later one.
    for (int round = 0; round < 10; ++round) {
      const double seconds = side == "ours" ? ours(server.port()) : theirs(server.port());
      std::printf("round %d: %.1f Mpixel/s\n", round + 1, pixels / seconds / 1e6);
      best = std::min(best, seconds);
    }
    std::printf("%s: %.1f Mpixel/s\n", side.c_str(), pixels / best / 1e6);
    return 0;
  }
  // The first connection to the replay server is several times slower than any later one,
  // for either side: one unmeasured replay each first.
  ours(server.port());
  theirs(server.port());
  std::vector<double> mine, other, ratios;
  Costs costs[2];
  for (int pair = 0; pair < pairs; ++pair) {
    // Each side goes first in every other pair, so that whatever one round leaves behind
    // for the next (the allocator's free memory, a processor's caches) falls on both alike.
    double seconds[2];
    const auto round = [&](int which) {
      const auto before = usage();
      seconds[which] = which == 0 ? ours(server.port()) : theirs(server.port());
      costs[which].add(before, usage());
    };
    round(pair % 2);
    round(1 - pair % 2);
    mine.push_back(seconds[0]);
    other.push_back(seconds[1]);
    ratios.push_back(seconds[1] / seconds[0]);
    std::printf("pair %2d: RFBSession %7.1f Mpixel/s, libvncclient %7.1f Mpixel/s, ratio %.2f\n", pair + 1,
                pixels / seconds[0] / 1e6, pixels / seconds[1] / 1e6, ratios.back());
  }
  const double best[2] = {std::ranges::min(mine), std::ranges::min(other)};
  std::printf("best rounds:  RFBSession %7.1f Mpixel/s (%.3f s), libvncclient %7.1f Mpixel/s (%.3f s), ratio %.2f\n",
              pixels / best[0] / 1e6, best[0], pixels / best[1] / 1e6, best[1], best[1] / best[0]);
  // Each side's own median rate beside the median ratio: a ratio near 1 may be either side
  // slowing down.
  std::printf("median rounds: RFBSession %7.1f Mpixel/s, libvncclient %7.1f Mpixel/s\n",
              pixels / bench::median(mine) / 1e6, pixels / bench::median(other) / 1e6);
  std::printf("median pair:  ratio %.2f x libvncclient over %d pairs (ratios %.2f to %.2f; target at least 1.0)\n",
              bench::median(ratios), pairs, std::ranges::min(ratios), std::ranges::max(ratios));
  // The process's counts, so the replay server's threads are in both.
  std::printf("a round's median costs: RFBSession %.0f page faults, %.0f context switches; "
              "libvncclient %.0f page faults, %.0f context switches\n",
              bench::median(costs[0].faults), bench::median(costs[0].switches), bench::median(costs[1].faults),
              bench::median(costs[1].switches));

  std::printf("10000 pointer events during one slow write left in %zu writes (at most 2)\n", writesForPointerBurst());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The RFB client session's decoding beside libvncclient's, over a session recorded from Xvnc.",
               "rfb_session_replay_bench"};
  int updates = 30;
  std::string side;
  app.add_option("updates", updates, "whole-screen updates to record")->check(CLI::Range(1, 10'000))->capture_default_str();
  app.add_option("side", side, "one side alone, ten rounds, for a profiler to attach to")
      ->check(CLI::IsMember({"ours", "theirs"}));
  int pairs = 11;
  app.add_option("--pairs", pairs, "paired rounds, each side once a pair")->check(CLI::Range(1, 1'000))->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;

  // Stopped by `timeout` or Ctrl-C while recording, it stops its Xvnc and the viewer first.
  bench::startRun();
  try {
    return run(updates, side, pairs);
  } catch (const std::exception& error) {
    // Caught, so that the servers started are stopped on the way out.
    std::fprintf(stderr, "rfb_session_replay_bench: %s\n", error.what());
    return 1;
  }
}
