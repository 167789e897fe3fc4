// Pointer latency on an X display: from a PointerEvent written to the server's socket to
// the motion an X client sees, p50 and p95, for the screen-server tool serving the display
// and for x11vnc on the same display, side by side. Both inject through XTest; the client
// is a bare RFB 3.8 handshake with security None.
//
//   pointer_latency_bench [--moves N]

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/server/served_screen.h"
#include "support/vnc_server.h"

namespace {

using Clock = std::chrono::steady_clock;

void writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("write failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void readExactly(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) throw std::runtime_error("read failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Version, security None, ClientInit, ServerInit; then the encodings our server requires.
void handshake(int fd) {
  char version[12];
  readExactly(fd, version, sizeof version);
  writeAll(fd, "RFB 003.008\n", 12);
  std::uint8_t count = 0;
  readExactly(fd, &count, 1);
  std::vector<std::uint8_t> types(count);
  readExactly(fd, types.data(), types.size());
  if (std::find(types.begin(), types.end(), 1) == types.end()) throw std::runtime_error("no security None");
  const std::uint8_t none = 1;
  writeAll(fd, &none, 1);
  std::uint8_t result[4];
  readExactly(fd, result, 4);
  const std::uint8_t shared = 1;
  writeAll(fd, &shared, 1);
  std::uint8_t init[24];
  readExactly(fd, init, sizeof init);
  const std::uint32_t nameLength = (init[20] << 24) | (init[21] << 16) | (init[22] << 8) | init[23];
  std::vector<char> name(nameLength);
  readExactly(fd, name.data(), name.size());
  // SetEncodings: the system's H.264 (without it our server ends the session) and Raw.
  const std::uint8_t encodings[] = {2, 0, 0, 2, 0x51, 0x56, 0x48, 0x32, 0, 0, 0, 0};
  writeAll(fd, encodings, sizeof encodings);
}

struct Figures {
  double p50 = 0;
  double p95 = 0;
  int lost = 0;
};

// Moves the pointer `moves` times through the server and times each until the root window
// reports it.
Figures measure(const std::string& display, std::uint16_t port, int moves) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::uint32_t mask = XCB_EVENT_MASK_POINTER_MOTION;
  xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  const int fd = testing_support::connectLoopback(port, std::chrono::seconds(10));
  if (fd < 0) throw std::runtime_error("cannot connect");
  handshake(fd);
  std::vector<double> microseconds;
  Figures figures;
  for (int i = 0; i < moves + 20; ++i) {
    const int x = 100 + (i % 2) * 200 + i % 50;
    const int y = 100 + i % 300;
    const std::uint8_t event[] = {5, 0, static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
                                  static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y)};
    const auto sent = Clock::now();
    writeAll(fd, event, sizeof event);
    bool seen = false;
    while (!seen && Clock::now() - sent < std::chrono::seconds(1)) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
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
    if (i < 20) continue;  // warm-up
    if (seen) {
      microseconds.push_back(elapsed);
    } else {
      ++figures.lost;
    }
  }
  ::close(fd);
  xcb_disconnect(c);
  std::sort(microseconds.begin(), microseconds.end());
  if (!microseconds.empty()) {
    figures.p50 = microseconds[microseconds.size() / 2];
    figures.p95 = microseconds[microseconds.size() * 95 / 100];
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int moves = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--moves") == 0) moves = std::atoi(argv[i + 1]);
  }
  testing_support::VncServer x11vnc(testing_support::VncServer::Kind::x11vnc, std::nullopt, 800, 600);
  const std::string display = x11vnc.display();
  testing_support::ServedScreen ours({"--source", "display", "--display", display});
  const Figures peer = measure(display, x11vnc.port(), moves);
  const Figures own = measure(display, ours.port(), moves);
  std::printf("pointer event to X motion, %d moves, microseconds\n", moves);
  std::printf("%-14s p50 %8.0f  p95 %8.0f  lost %d\n", "screen-server", own.p50, own.p95, own.lost);
  std::printf("%-14s p50 %8.0f  p95 %8.0f  lost %d\n", "x11vnc", peer.p50, peer.p95, peer.lost);
  if (peer.p50 > 0 && peer.p95 > 0) {
    std::printf("ratio (screen-server / x11vnc): p50 %.2f  p95 %.2f\n", own.p50 / peer.p50, own.p95 / peer.p95);
  }
  return 0;
}
