// Pointer latency on an X display: from a PointerEvent written to the server's socket to
// the motion an X client sees, p50 and p95, for the screen-server tool serving the display
// and for x11vnc on the same display with its shortest waits between polls (-wait 1
// -defer 1; its defaults add some 10 ms), side by side; both inject through XTest. TigerVNC's
// Xvnc, whose server moves the pointer inside the X server itself, is timed on its own
// display as the floor. The servers take turns in rounds, so that the machine's load falls
// on all of them alike, each going first in its turn. The client is a bare RFB 3.8 handshake
// with security None.
//
//   pointer_latency_bench [--moves N] [--rounds R]

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "integration/server/bare_rfb_client.h"
#include "integration/server/served_screen.h"
#include "support/vnc_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50 = 0;
  double p95 = 0;
  int lost = 0;
};

// One server's connection and the X client that watches its display's root window.
class Probe {
 public:
  Probe(const std::string& display, std::uint16_t port) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const std::uint32_t mask = XCB_EVENT_MASK_POINTER_MOTION;
    xcb_change_window_attributes(c_, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    fd_ = testing_support::connectLoopback(port, std::chrono::seconds(10));
    if (fd_ < 0) throw std::runtime_error("cannot connect");
    testing_support::bareHandshake(fd_);
  }
  ~Probe() {
    ::close(fd_);
    xcb_disconnect(c_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Moves the pointer `moves` times through the server and times each until the root
  // window reports it; the first `warmUp` moves are not counted.
  void run(int moves, int warmUp) {
    // The other servers' moves on the same display reached this client too: they are read
    // and dropped first, behind a round trip that brings in all of them.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
    for (int i = 0; i < moves + warmUp; ++i, ++step_) {
      const int x = 100 + (step_ % 2) * 200 + step_ % 50;
      const int y = 100 + step_ % 300;
      const std::uint8_t event[] = {5, 0, static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
                                    static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y)};
      const auto sent = Clock::now();
      testing_support::writeAll(fd_, event, sizeof event);
      bool seen = false;
      while (!seen && Clock::now() - sent < std::chrono::seconds(1)) {
        xcb_generic_event_t* e = xcb_poll_for_event(c_);
        if (!e) {
          pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
          ::poll(&p, 1, 10);
          continue;
        }
        if ((e->response_type & 0x7F) == XCB_MOTION_NOTIFY) {
          const auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
          seen = m->root_x == x && m->root_y == y;
        }
        std::free(e);
      }
      const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
      if (i < warmUp) continue;
      if (seen) {
        microseconds_.push_back(elapsed);
      } else {
        ++lost_;
      }
    }
  }

  Figures figures() const {
    std::vector<double> sorted = microseconds_;
    std::sort(sorted.begin(), sorted.end());
    Figures figures;
    figures.lost = lost_;
    if (!sorted.empty()) {
      figures.p50 = sorted[sorted.size() / 2];
      figures.p95 = sorted[sorted.size() * 95 / 100];
    }
    return figures;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  int fd_ = -1;
  int step_ = 0;
  std::vector<double> microseconds_;
  int lost_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Pointer latency on an X display through the screen-server tool, beside x11vnc on the same display "
               "and Xvnc on its own.",
               "pointer_latency_bench"};
  int moves = 2000;
  int rounds = 4;
  app.add_option("--moves", moves, "pointer moves through each server, over all rounds")
      ->check(CLI::Range(1, 1'000'000))
      ->capture_default_str();
  app.add_option("--rounds", rounds, "rounds, a different server going first in each")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  testing_support::VncServer x11vnc(testing_support::VncServer::Kind::x11vnc, std::nullopt, 800, 600,
                                   {"-wait", "1", "-defer", "1"});
  const std::string display = x11vnc.display();
  testing_support::ServedScreen ours({"--source", "display", "--display", display});
  std::optional<testing_support::VncServer> xvnc;
  if (testing_support::VncServer::available(testing_support::VncServer::Kind::xvnc)) {
    xvnc.emplace(testing_support::VncServer::Kind::xvnc, std::nullopt, 800, 600);
  }

  Probe own(display, ours.port());
  Probe peer(display, x11vnc.port());
  std::optional<Probe> floor;
  if (xvnc) floor.emplace(xvnc->display(), xvnc->port());
  std::vector<Probe*> probes{&own, &peer};
  if (floor) probes.push_back(&*floor);
  for (int round = 0; round < rounds; ++round) {
    const int share = moves / rounds + (round < moves % rounds ? 1 : 0);
    const int warmUp = round == 0 ? 20 : 0;
    // Each server goes first in its turn, so that what a round leaves to the next falls on
    // all of them alike.
    for (std::size_t i = 0; i < probes.size(); ++i) {
      probes[(static_cast<std::size_t>(round) + i) % probes.size()]->run(share, warmUp);
    }
  }

  const Figures a = own.figures();
  const Figures b = peer.figures();
  std::printf("pointer event to X motion, %d moves in %d rounds, microseconds\n", moves, rounds);
  std::printf("%-14s p50 %8.0f  p95 %8.0f  lost %d\n", "screen-server", a.p50, a.p95, a.lost);
  std::printf("%-14s p50 %8.0f  p95 %8.0f  lost %d\n", "x11vnc", b.p50, b.p95, b.lost);
  if (floor) {
    const Figures f = floor->figures();
    std::printf("%-14s p50 %8.0f  p95 %8.0f  lost %d  (its own display)\n", "Xvnc", f.p50, f.p95, f.lost);
    if (f.p50 > 0 && f.p95 > 0) {
      std::printf("ratio (screen-server / Xvnc): p50 %.2f  p95 %.2f\n", a.p50 / f.p50, a.p95 / f.p95);
    }
  }
  if (b.p50 > 0 && b.p95 > 0) {
    std::printf("ratio (screen-server / x11vnc): p50 %.2f  p95 %.2f\n", a.p50 / b.p50, a.p95 / b.p95);
  }
  return 0;
}
