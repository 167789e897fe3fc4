// Typing characters that no key of the layout produces, through the screen-server tool
// serving an Xvfb display: a bare RFB client sends N distinct CJK characters in one go and,
// all the while, asks for a small picture every 10 ms. Reported: the characters per second
// an X client receives (key presses on its focused window), and the longest time the client
// went without a byte from the server while they were typed. Each character takes a spare
// keycode, bound anew once the spares have all been pressed within the time other clients
// need to read a changed map, so the typing rate is bounded by the display's spares. Also
// reported: the time until a clipboard text sent right behind the characters owns the
// display's CLIPBOARD, which shows whether the session's messages wait for the typing.
//
//   off_layout_typing_bench [--characters N] [--rounds R]

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "integration/server/bare_rfb_client.h"
#include "integration/server/served_screen.h"
#include "support/vnc_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A focused window that counts the key presses it is sent, and notes when CLIPBOARD gets an
// owner.
class KeyCounter {
 public:
  explicit KeyCounter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot open " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c_, window_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr)) {
      clipboard_ = atom->atom;
      std::free(atom);
    }
  }
  ~KeyCounter() { xcb_disconnect(c_); }
  KeyCounter(const KeyCounter&) = delete;
  KeyCounter& operator=(const KeyCounter&) = delete;

  // Waits until `count` presses came and CLIPBOARD has an owner, or `limit` passed; the
  // presses seen. `typed` is when the last came, `owned` when CLIPBOARD first had an owner.
  int waitFor(int count, std::chrono::seconds limit, std::optional<Clock::time_point>& typed,
              std::optional<Clock::time_point>& owned) {
    const auto deadline = Clock::now() + limit;
    while ((seen_ < count || !owned) && Clock::now() < deadline) {
      if (!owned) {
        auto* reply = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
        if (reply && reply->owner != XCB_NONE) owned = Clock::now();
        std::free(reply);
      }
      pollfd readable{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&readable, 1, owned ? 100 : 1);
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        if ((event->response_type & 0x7F) == XCB_KEY_PRESS && ++seen_ == count) typed = Clock::now();
        std::free(event);
      }
    }
    return seen_;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = XCB_NONE;
  int seen_ = 0;
};

void appendKey(std::vector<std::uint8_t>& out, std::uint32_t keysym, bool down) {
  const std::uint8_t event[] = {4, static_cast<std::uint8_t>(down), 0, 0, static_cast<std::uint8_t>(keysym >> 24),
                                static_cast<std::uint8_t>(keysym >> 16), static_cast<std::uint8_t>(keysym >> 8),
                                static_cast<std::uint8_t>(keysym)};
  out.insert(out.end(), std::begin(event), std::end(event));
}

struct Figures {
  double perSecond = 0;
  double clipboardMs = 0;
  double longestGapMs = 0;
  int typed = 0;
};

Figures round(const std::string& display, int characters, std::uint32_t first) {
  testing_support::ServedScreen served({"--source", "display", "--display", display});
  KeyCounter counter(display);
  const int fd = testing_support::connectLoopback(served.port(), std::chrono::seconds(10));
  if (fd < 0) throw std::runtime_error("cannot connect");
  testing_support::bareHandshake(fd);
  const std::uint8_t request[] = {3, 0, 0, 0, 0, 0, 0, 16, 0, 16};

  auto ask = [&] { testing_support::writeAll(fd, request, sizeof request); };
  // The first pictures start the encoder, which is not what is measured; then the server
  // falls quiet.
  std::uint8_t sink[65536];
  ask();
  for (pollfd readable{fd, POLLIN, 0}; ::poll(&readable, 1, 1000) == 1 && ::recv(fd, sink, sizeof sink, 0) > 0;) {
  }

  // The reader notes the longest silence; the asker keeps a request in flight every 10 ms.
  std::atomic<bool> done{false};
  std::atomic<bool> measuring{false};
  double longest = 0;
  Clock::time_point start;
  Clock::time_point lastByte;
  std::thread reader([&] {
    while (!measuring) std::this_thread::yield();
    auto& last = lastByte;
    last = start;
    while (!done) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 50) != 1) continue;
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
      const auto now = Clock::now();
      const double since = std::chrono::duration<double, std::milli>(now - last).count();
      if (measuring) longest = std::max(longest, since);
      last = now;
    }
  });

  std::vector<std::uint8_t> typing;
  for (int i = 0; i < characters; ++i) {
    appendKey(typing, 0x01000000 | (first + static_cast<std::uint32_t>(i)), true);
    appendKey(typing, 0x01000000 | (first + static_cast<std::uint32_t>(i)), false);
  }
  const std::uint8_t text[] = {6, 0, 0, 0, 0, 0, 0, 1, 'x'};
  typing.insert(typing.end(), std::begin(text), std::end(text));
  start = Clock::now();
  measuring = true;
  testing_support::writeAll(fd, typing.data(), typing.size());
  std::thread asker([&] {
    while (!done) {
      ask();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Figures figures;
  std::optional<Clock::time_point> typed;
  std::optional<Clock::time_point> owned;
  figures.typed = counter.waitFor(characters, std::chrono::seconds(60), typed, owned);
  const double seconds = std::chrono::duration<double>(typed.value_or(Clock::now()) - start).count();
  measuring = false;
  done = true;
  asker.join();
  reader.join();
  // A silence that lasted to the end of the typing counts too.
  longest = std::max(longest, std::chrono::duration<double, std::milli>(typed.value_or(Clock::now()) - lastByte).count());
  ::close(fd);
  figures.perSecond = figures.typed / seconds;
  figures.clipboardMs = owned ? std::chrono::duration<double, std::milli>(*owned - start).count() : -1;
  figures.longestGapMs = longest;
  served.stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Typing characters that no key of the layout produces, through the screen-server tool serving an "
               "Xvfb display.",
               "off_layout_typing_bench"};
  int characters = 1000;
  int rounds = 3;
  app.add_option("--characters", characters, "distinct characters typed a round")
      ->check(CLI::Range(1, 20'000))
      ->capture_default_str();
  app.add_option("--rounds", rounds, "rounds, each with characters of its own")->check(CLI::Range(1, 100))->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  testing_support::XvfbDisplay xvfb("320x240x24", {"-noreset"});
  std::printf("%d distinct off-layout characters, %d rounds\n", characters, rounds);
  std::printf("round  typed  chars/s  clipboard ms  longest gap ms\n");
  for (int r = 0; r < rounds; ++r) {
    // Characters not typed before in this display, so that no binding is left to reuse.
    const Figures f = round(xvfb.name(), characters, 0x4E00 + static_cast<std::uint32_t>(r * characters));
    std::printf("%5d  %5d  %7.0f  %12.1f  %14.1f\n", r + 1, f.typed, f.perSecond, f.clipboardMs, f.longestGapMs);
  }
  return 0;
}
