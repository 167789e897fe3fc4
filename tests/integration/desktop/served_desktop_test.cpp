// The screen-server tool serving an Xvfb display, driven by the system's own RFB client:
// what the client sends arrives on the display as an application sees it, and the
// display's clipboard and cursor come back.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "integration/desktop/x_listener.h"
#include "integration/server/bare_rfb_client.h"
#include "integration/server/served_screen.h"
#include "platform/io_pool.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_buttons.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "rfb/video_frame_slot.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::XListener;
using Kind = XListener::Event::Kind;

class ServedDesktop {
 public:
  explicit ServedDesktop(const std::string& display) : served_({"--source", "display", "--display", display}) {
    auto connecting = rfb::TCPByteStream::connect(pool_.makeStrand(), "127.0.0.1", served_.port());
    std::shared_ptr<rfb::ByteStream> stream =
        boost::asio::co_spawn(pool_.context(), std::move(connecting), boost::asio::use_future).get();
    session_ = std::make_shared<rfb::RFBSession>(stream, std::make_shared<rfb::Framebuffer>(0, 0),
                                                 rfb::RFBPictureQuality::standard, slot_, false,
                                                 rfb::VideoStreamOptions{}, pool_.context());
    session_->start(rfb::RFBCredentials({}, {}, true, std::nullopt));
  }
  ~ServedDesktop() { session_->stop(); }

  // Reads events until one of the case comes; the events read are counted by case.
  template <typename Case>
  const Case* waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = session_->events().waitNext(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!event) break;
      if (event->as<rfb::RFBEvent::Cursor>()) ++cursors;
      if (auto* text = event->as<rfb::RFBEvent::Clipboard>()) clipboards.push_back(text->text);
      if (event->as<Case>()) {
        last_ = std::move(*event);
        return last_->as<Case>();
      }
      if (auto* failed = event->as<rfb::RFBEvent::Failed>()) {
        ADD_FAILURE() << rfb::describe(*event);
        (void)failed;
        return nullptr;
      }
    }
    return nullptr;
  }

  rfb::RFBSession& session() { return *session_; }
  int cursors = 0;
  std::vector<std::string> clipboards;

 private:
  platform::IoPool pool_{2};
  testing_support::ServedScreen served_;
  std::shared_ptr<rfb::VideoFrameSlot> slot_ = std::make_shared<rfb::VideoFrameSlot>();
  std::shared_ptr<rfb::RFBSession> session_;
  std::optional<rfb::RFBEvent> last_;
};

TEST(ServedDesktop, TheClientsInputArrivesOnTheDisplayAndTheDesktopComesBack) {
  if (!testing_support::XvfbDisplay::available() || !testing_support::haveProgram("xclip")) GTEST_SKIP();
  testing_support::XvfbDisplay display("800x600x24");
  XListener listener(display.name());
  ServedDesktop client(display.name());
  ASSERT_TRUE(client.waitFor<rfb::RFBEvent::Ready>(10s));
  ASSERT_TRUE(client.waitFor<rfb::RFBEvent::PixelScrollAvailable>(10s));

  client.session().sendPointer(100, 150, 0, false);
  client.session().sendPointer(100, 150, rfb::RFBButtons::left, false);
  client.session().sendPointer(100, 150, 0, false);
  // Away from the pointer: the wheel clicks land at the scroll's point.
  client.session().sendPixelScroll(200, 250, 0, 48, rfb::RFBScrollPhase::changed);
  client.session().sendKey(true, 0x51);  // Q
  client.session().sendKey(false, 0x51);
  client.session().sendKey(true, 0x01000436);  // ж
  client.session().sendKey(false, 0x01000436);
  ASSERT_TRUE(listener.waitFor(Kind::buttonUp, 3));
  EXPECT_TRUE(testing_support::waitUntil([&] { return listener.typed() == "Qж"; }, 5s)) << listener.typed();
  std::vector<std::string> buttons;
  for (const auto& e : listener.events()) {
    if (e.kind == Kind::buttonDown) buttons.push_back(std::to_string(e.detail) + "@" + std::to_string(e.x) + "," + std::to_string(e.y));
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"1@100,150", "4@200,250", "4@200,250"}));

  client.session().sendClipboard("from the client");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return testing_support::displayCommandOutput(display.name(), "xclip -o -selection clipboard") ==
               "from the client";
      },
      3s));

  const std::string path = testing_support::displayCommandOutput(display.name(), "mktemp | tr -d '\\n'");
  std::ofstream(path) << "from X";
  testing_support::ChildProcess xclip(
      {"xclip", "-display", display.name(), "-quiet", "-selection", "clipboard", "-i", path});
  auto* text = client.waitFor<rfb::RFBEvent::Clipboard>(3s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "from X");
  EXPECT_EQ(client.clipboards, (std::vector<std::string>{"from X"}));

  // The cursor of the root window changes: one cursor rectangle more.
  const int cursorsBefore = client.cursors;
  xcb_connection_t* c = xcb_connect(display.name().c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  const xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_create_glyph_cursor(c, cursor, font, font, 152, 153, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  xcb_change_window_attributes(c, listener.window(), XCB_CW_CURSOR, &cursor);
  xcb_flush(c);
  ASSERT_TRUE(client.waitFor<rfb::RFBEvent::Cursor>(3s));
  client.waitFor<rfb::RFBEvent::Bell>(500ms);
  EXPECT_EQ(client.cursors, cursorsBefore + 1);
  xcb_disconnect(c);
  std::remove(path.c_str());
  (void)screen;
}

// Keys down and pointer buttons held on the display, as the X server reports them.
int heldOn(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  int held = 0;
  if (auto* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
    for (std::uint8_t byte : keymap->keys) held += __builtin_popcount(byte);
    std::free(keymap);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr)) {
    held += __builtin_popcount(pointer->mask & 0x1F00);
    std::free(pointer);
  }
  xcb_disconnect(c);
  return held;
}

// The memory of this program's child of that name, from /proc: its peak resident size since
// the last reset, which counts what a sample now and then would miss.
class ChildMemory {
 public:
  explicit ChildMemory(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
      const std::string stat = testing_support::readFile(entry.path() / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (stat.substr(open + 1, close - open - 1) == name && parent == ::getpid()) directory_ = entry.path();
    }
  }

  // The peak is the size now from here on.
  bool resetPeak() const {
    if (directory_.empty()) return false;
    std::ofstream clear(directory_ / "clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
  }

  long peakKiB() const {
    std::istringstream status(testing_support::readFile(directory_ / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  std::filesystem::path directory_;
};

// A session's end releases what its client held and gives spare keycodes back soon after
// the session has gone.
void expectRestored(const std::string& display, const std::string& keymap) {
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::displayCommandOutput(display, "xkbcomp -xkb " + display + " -") == keymap; }, 5s));
  EXPECT_EQ(heldOn(display), 0);
}

struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

void appendKey(std::vector<std::uint8_t>& out, std::uint32_t keysym, bool down) {
  const std::uint8_t event[] = {4, static_cast<std::uint8_t>(down), 0, 0, static_cast<std::uint8_t>(keysym >> 24),
                                static_cast<std::uint8_t>(keysym >> 16), static_cast<std::uint8_t>(keysym >> 8),
                                static_cast<std::uint8_t>(keysym)};
  out.insert(out.end(), std::begin(event), std::end(event));
}

// A client that floods its session with key events, keysyms that stand for no character
// and an 8 MiB clipboard every 50 ms: every character arrives, the server's memory stays
// bounded, the session still answers, and its end leaves the keyboard map as it was and
// nothing held.
TEST(ServedDesktop, AFloodingClientLeavesTheDesktopRestoredAndTheSessionResponsive) {
  if (!testing_support::XvfbDisplay::available() || !testing_support::haveProgram("xclip")) GTEST_SKIP();
  testing_support::XvfbDisplay display("800x600x24", {"-noreset"});
  const std::string name = display.name();
  const std::string keymap = testing_support::displayCommandOutput(name, "xkbcomp -xkb " + name + " -");
  // The address sanitizer keeps freed memory aside up to 256 MiB, which would hide whether
  // the server keeps what it is sent.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string saved = sanitizer ? sanitizer : "";
  ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
  testing_support::ServedScreen served({"--source", "display", "--display", name});
  ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  if (!sanitizer) ::unsetenv("ASAN_OPTIONS");
  XListener listener(name);

  Socket socket{testing_support::connectLoopback(served.port(), 10s)};
  const int fd = socket.fd;
  ASSERT_GE(fd, 0);
  testing_support::bareHandshake(fd);
  ASSERT_TRUE(served.waitForLog("session 1 "));
  const long before = served.residentKiB();
  ChildMemory memory("screen-server");
  ASSERT_TRUE(memory.resetPeak());

  // A million key events take about 20 s in a release build and minutes in a sanitizer
  // build, where each 8 MiB text costs most of a second too; ZEZ_KEY_EVENTS asks for them.
  // The texts come as fast as the server reads them.
  const int kKeyEvents = std::getenv("ZEZ_KEY_EVENTS") ? std::atoi(std::getenv("ZEZ_KEY_EVENTS")) : 50000;
  const int kClipboards = 20;
  const std::uint32_t strange[] = {0x01110000, 0x0100D800, 0xFFFFFFFF, 0x02000041, 0x1234, 0x0D, 0};
  std::vector<std::uint8_t> flood;
  std::string expected;
  for (int i = 0; i < kKeyEvents; ++i) {
    if (i % 1000 == 0) {
      for (std::uint32_t keysym : strange) appendKey(flood, keysym, i % 2000 == 0);
    }
    const auto letter = static_cast<std::uint32_t>('a' + i / 2 % 26);
    appendKey(flood, letter, i % 2 == 0);
    if (i % 2 == 0) expected.push_back(static_cast<char>(letter));
  }
  testing_support::writeAll(fd, flood.data(), flood.size());

  std::string text(8 * 1024 * 1024, '.');
  for (std::size_t i = 0; i < text.size(); i += 61) text[i] = static_cast<char>('A' + i % 26);
  for (int i = 0; i < kClipboards; ++i) {
    text.replace(0, 2, std::to_string(10 + i));
    const auto size = static_cast<std::uint32_t>(text.size());
    const std::uint8_t header[] = {6, 0, 0, 0, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                   static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    testing_support::writeAll(fd, header, sizeof header);
    testing_support::writeAll(fd, text.data(), text.size());
  }

  std::vector<std::uint8_t> last;
  appendKey(last, 0x01000436, true);  // ж, on no key of this layout
  appendKey(last, 0x01000436, false);
  testing_support::writeAll(fd, last.data(), last.size());
  expected += "ж";
  EXPECT_TRUE(testing_support::waitUntil([&] { return listener.typed().size() >= expected.size(); }, 60s));
  EXPECT_TRUE(listener.typed() == expected) << listener.typed().size() << " bytes typed of " << expected.size();
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::displayCommandOutput(name, "xclip -o -selection clipboard") == text; }, 20s));
  const long peak = memory.peakKiB();
  // Measured at its peak: 60 to 140 MiB in a release build, as much as the allocator keeps
  // of the texts' buffers for each of the server's threads, and about 70 MiB in the
  // sanitizer build with its quarantine small; the texts kept would be 160 MiB more.
  EXPECT_LT(peak - before, 150 * 1024) << "KiB more while flooded";

  // Still answering: a picture for an update request.
  std::uint8_t sink[65536];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  const std::uint8_t request[] = {3, 0, 0, 0, 0, 0, 800 >> 8, 800 & 0xFF, 600 >> 8, 600 & 0xFF};
  const auto asked = std::chrono::steady_clock::now();
  testing_support::writeAll(fd, request, sizeof request);
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  std::uint8_t type = 0xFF;
  testing_support::readExactly(fd, &type, 1);
  EXPECT_EQ(type, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  ::close(std::exchange(socket.fd, -1));
  EXPECT_TRUE(served.waitForLog("session 1 ended")) << served.log();
  expectRestored(name, keymap);
  EXPECT_EQ(served.stop(), 0);
}

// Reads what the server sends until it has been quiet for `quiet`.
void drain(int fd, std::chrono::milliseconds quiet) {
  std::uint8_t sink[65536];
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, static_cast<int>(quiet.count())) == 1 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

// Characters on no key of the layout each take a spare keycode, bound anew once the few
// there are have all been pressed within the time other clients need to read a changed
// map: twenty thousand of them take minutes to type. Meanwhile the session answers, other
// sessions get their pictures and other X clients their answers, and the client's end ends
// the session at once, what was not typed dropped.
TEST(ServedDesktop, TypingCharactersWithoutKeysLeavesTheSessionsAndTheDisplayAnswering) {
  if (!testing_support::XvfbDisplay::available()) GTEST_SKIP();
  testing_support::XvfbDisplay display("320x240x24", {"-noreset"});
  const std::string name = display.name();
  const std::string keymap = testing_support::displayCommandOutput(name, "xkbcomp -xkb " + name + " -");
  testing_support::ServedScreen served({"--source", "display", "--display", name});
  XListener listener(name);
  Socket socket{testing_support::connectLoopback(served.port(), 10s)};
  const int fd = socket.fd;
  ASSERT_GE(fd, 0);
  testing_support::bareHandshake(fd);
  const std::uint8_t request[] = {3, 0, 0, 0, 0, 0, 0, 16, 0, 16};
  // The first picture starts the encoder, which is not what is measured.
  testing_support::writeAll(fd, request, sizeof request);
  drain(fd, 500ms);

  // Far more distinct characters than there are spare keycodes (a score or so on Xvfb).
  std::vector<std::uint8_t> typing;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const auto keysym = static_cast<std::uint32_t>(0x01004E00 + i % 200);
    appendKey(typing, keysym, true);
    appendKey(typing, keysym, false);
    expected += testing_support::keysymText(keysym);
  }
  typing.insert(typing.end(), std::begin(request), std::end(request));
  const auto sent = std::chrono::steady_clock::now();
  testing_support::writeAll(fd, typing.data(), typing.size());
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  const auto answered = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(answered, 2s) << "the answer took " << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
                          << " ms";

  Socket other{testing_support::connectLoopback(served.port(), 10s)};
  ASSERT_GE(other.fd, 0);
  testing_support::bareHandshake(other.fd);
  testing_support::writeAll(other.fd, request, sizeof request);
  pollfd otherReadable{other.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&otherReadable, 1, 10000), 1) << "no picture for another session";

  const auto asked = std::chrono::steady_clock::now();
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  const auto roundTrip = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(roundTrip, 1s) << "another X client waited "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count() << " ms";

  EXPECT_LT(listener.typed().size(), expected.size()) << "the typing is done already";

  ::close(std::exchange(socket.fd, -1));
  EXPECT_TRUE(served.waitForLog("session 1 ended", 1s)) << served.log();
  expectRestored(name, keymap);
  // What was typed is what the client sent, up to where its end cut the typing short.
  const std::string typed = listener.typed();
  EXPECT_TRUE(typed == expected.substr(0, typed.size())) << typed.size() << " bytes typed are not the first sent";
  ::close(std::exchange(other.fd, -1));
  EXPECT_TRUE(served.waitForLog("session 2 ended")) << served.log();
  EXPECT_EQ(served.stop(), 0);
}

// Key presses of characters that need a spare keycode, `count` of them from `first` on,
// cycling through more than there are spare keycodes.
std::vector<std::uint8_t> keylessTyping(std::uint32_t first, int count) {
  std::vector<std::uint8_t> typing;
  for (int i = 0; i < count; ++i) {
    const auto keysym = first + static_cast<std::uint32_t>(i % 200);
    appendKey(typing, keysym, true);
    appendKey(typing, keysym, false);
  }
  return typing;
}

// The keysyms typed on the display from `first` to `first` + 200, in order.
std::vector<std::uint32_t> typedFrom(const XListener& listener, std::uint32_t first) {
  std::vector<std::uint32_t> typed;
  for (const auto& e : listener.events()) {
    if (e.kind == Kind::keyDown && e.detail >= first && e.detail < first + 200) typed.push_back(e.detail);
  }
  return typed;
}

// The spare keycodes are the display's, one set for all its sessions: while one client is
// held back behind characters that need them, a second one typing such characters is held
// back too, rather than read on without bound; both get their turns, each character lands
// as the client sent it, and the ends leave the keyboard map as it was.
TEST(ServedDesktop, TypistsOfOneDisplayAreAllHeldBackAndEachTypesWhatItSent) {
  if (!testing_support::XvfbDisplay::available()) GTEST_SKIP();
  testing_support::XvfbDisplay display("320x240x24", {"-noreset"});
  const std::string name = display.name();
  const std::string keymap = testing_support::displayCommandOutput(name, "xkbcomp -xkb " + name + " -");
  // A held-back session ends after the stall time-out: short, so that both end soon after
  // they have been held.
  testing_support::ServedScreen served({"--source", "display", "--display", name, "--stall-timeout", "6"});
  XListener listener(name);

  constexpr std::uint32_t kFirstOfA = 0x01004E00, kFirstOfB = 0x01005E00;
  Socket a{testing_support::connectLoopback(served.port(), 10s)};
  ASSERT_GE(a.fd, 0);
  testing_support::bareHandshake(a.fd);
  // More than the display takes ahead, sent at once; then the client falls silent.
  const auto typingOfA = keylessTyping(kFirstOfA, 40000);
  // A shutdown, not a close alone, makes a write still blocked in the writer's thread fail.
  struct Writer {
    int fd;
    std::thread thread;
    ~Writer() {
      ::shutdown(fd, SHUT_RDWR);
      thread.join();
    }
  } writer{a.fd, std::thread([fd = a.fd, &typingOfA] {
             try {
               testing_support::writeAll(fd, typingOfA.data(), typingOfA.size());
             } catch (const std::runtime_error&) {
               // Its session ended first.
             }
           })};
  ASSERT_TRUE(testing_support::waitUntil([&] { return !typedFrom(listener, kFirstOfA).empty(); }, 10s));

  Socket b{testing_support::connectLoopback(served.port(), 10s)};
  ASSERT_GE(b.fd, 0);
  testing_support::bareHandshake(b.fd);
  // The second client types for as long as it is read; held back, its writes stop going
  // anywhere once the socket's buffers are full, and stay stopped.
  const auto typingOfB = keylessTyping(kFirstOfB, 200);
  std::size_t sent = 0;
  auto progressed = std::chrono::steady_clock::now();
  const auto started = progressed;
  bool held = false;
  while (!held && std::chrono::steady_clock::now() - started < 30s) {
    pollfd writable{b.fd, POLLOUT, 0};
    if (::poll(&writable, 1, 100) == 1) {
      const auto n = ::send(b.fd, typingOfB.data() + sent % typingOfB.size(), typingOfB.size() - sent % typingOfB.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      ASSERT_GT(n, 0) << "the second session ended before it was held back: " << served.log();
      sent += static_cast<std::size_t>(n);
      progressed = std::chrono::steady_clock::now();
    }
    held = std::chrono::steady_clock::now() - progressed >= 3s;
  }
  EXPECT_TRUE(held) << sent << " bytes taken in 30 s";

  // Their ends are seen at once, or, once the client has filled what is read beside the
  // wait, after the stall time-out.
  ::shutdown(a.fd, SHUT_RDWR);
  ::shutdown(b.fd, SHUT_RDWR);
  for (const char* session : {"session 1 ", "session 2 "}) {
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          const std::string log = served.log();
          return log.find(std::string(session) + "ended") != std::string::npos ||
                 log.find(std::string(session) + "failed: The client sends input faster than the desktop takes it") !=
                     std::string::npos;
        },
        20s))
        << served.log();
  }
  // Each client's characters, in the order it sent them, and the second one's among the
  // first's.
  for (const auto& [first, typed] : {std::pair{kFirstOfA, typedFrom(listener, kFirstOfA)},
                                     std::pair{kFirstOfB, typedFrom(listener, kFirstOfB)}}) {
    SCOPED_TRACE(first);
    EXPECT_FALSE(typed.empty());
    for (std::size_t i = 0; i < typed.size(); ++i) {
      ASSERT_EQ(typed[i], first + i % 200) << "character " << i;
    }
  }
  expectRestored(name, keymap);
  EXPECT_EQ(served.stop(), 0);
}

// An X server that stops answering (stopped here, as a hung one would be) while a
// session's input is being posted and its client has gone: a signal still ends the program
// within seconds.
TEST(ServedDesktop, ASignalEndsTheServerWithinSecondsWhenItsXServerDoesNotAnswer) {
  if (!testing_support::XvfbDisplay::available()) GTEST_SKIP();
  testing_support::XvfbDisplay display("320x240x24", {"-noreset"});
  testing_support::ServedScreen served({"--source", "display", "--display", display.name()});
  struct Continued {
    pid_t pid;
    ~Continued() { ::kill(pid, SIGCONT); }
  } continued{display.pid()};
  {
    Socket socket{testing_support::connectLoopback(served.port(), 10s)};
    ASSERT_GE(socket.fd, 0);
    testing_support::bareHandshake(socket.fd);
    const std::uint8_t request[] = {3, 0, 0, 0, 0, 0, 0, 16, 0, 16};
    testing_support::writeAll(socket.fd, request, sizeof request);
    std::vector<std::uint8_t> input;
    for (int i = 0; i < 20000; ++i) {
      const std::uint8_t pointer[] = {5, 0, 0, static_cast<std::uint8_t>(i % 200), 0, static_cast<std::uint8_t>(i % 100)};
      input.insert(input.end(), std::begin(pointer), std::end(pointer));
      appendKey(input, 0x61 + static_cast<std::uint32_t>(i % 26), true);
      appendKey(input, 0x61 + static_cast<std::uint32_t>(i % 26), false);
    }
    ::send(socket.fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(display.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1s);
  const auto signalled = std::chrono::steady_clock::now();
  served.stop();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 10s) << "the program ended "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after the signal: " << served.log();
}

// A client held back behind characters on no key, 8 MB of them, far more than the server
// reads beside the wait, that then resets its connection: the session ends at once, with
// the reset as its reason, and what was not typed is dropped.
TEST(ServedDesktop, AHeldBackClientsResetEndsItsSessionAtOnce) {
  if (!testing_support::XvfbDisplay::available()) GTEST_SKIP();
  testing_support::XvfbDisplay display("320x240x24", {"-noreset"});
  testing_support::ServedScreen served({"--source", "display", "--display", display.name()});
  Socket socket{testing_support::connectLoopback(served.port(), 10s)};
  const int fd = socket.fd;
  ASSERT_GE(fd, 0);
  testing_support::bareHandshake(fd);
  std::vector<std::uint8_t> typing;
  for (int i = 0; i < 500'000; ++i) {
    const auto keysym = static_cast<std::uint32_t>(0x01004E00 + i % 200);
    appendKey(typing, keysym, true);
    appendKey(typing, keysym, false);
  }
  // As much as the connection takes, until it has taken nothing for two seconds.
  std::size_t sent = 0;
  pollfd writable{fd, POLLOUT, 0};
  while (sent < typing.size() && ::poll(&writable, 1, 2000) == 1) {
    const auto count = ::send(fd, typing.data() + sent, typing.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) sent += static_cast<std::size_t>(count);
  }
  ASSERT_GT(sent, 4'500'000u) << "the connection took less than the server reads beside the wait";
  // Time for the server to read beside the wait until it holds 4 MiB.
  std::this_thread::sleep_for(1s);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(std::exchange(socket.fd, -1));
  EXPECT_TRUE(served.waitForLog("session 1 ended: Connection reset by peer", 1s)) << served.log();
  EXPECT_EQ(served.stop(), 0);
}

TEST(ServedDesktop, WithoutXTestEachSessionEndsWithTheReasonAndTheServerGoesOn) {
  if (!testing_support::XvfbDisplay::available()) GTEST_SKIP();
  testing_support::XvfbDisplay display("320x240x24", {"-extension", "XTEST"});
  testing_support::ServedScreen served({"--source", "display", "--display", display.name()});
  for (int session = 1; session <= 2; ++session) {
    Socket socket{testing_support::connectLoopback(served.port(), 10s)};
    ASSERT_GE(socket.fd, 0);
    // Exactly `size` bytes, each wait at most 10 s.
    auto receive = [fd = socket.fd](std::size_t size) {
      char bytes[16];
      for (std::size_t got = 0; got < size;) {
        pollfd readable{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 10000), 1);
        const auto n = ::recv(fd, bytes + got, size - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
      }
    };
    // The desktop is opened once the client has finished its handshake; the connection ends
    // then, before ServerInit.
    ASSERT_NO_FATAL_FAILURE(receive(12));
    ASSERT_EQ(::send(socket.fd, "RFB 003.008\n", 12, MSG_NOSIGNAL), 12);
    ASSERT_NO_FATAL_FAILURE(receive(2));
    ASSERT_EQ(::send(socket.fd, "\x01", 1, MSG_NOSIGNAL), 1);
    ASSERT_NO_FATAL_FAILURE(receive(4));
    ASSERT_EQ(::send(socket.fd, "\x01", 1, MSG_NOSIGNAL), 1);
    pollfd readable{socket.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(socket.fd, &byte, 1, 0), 0);
    EXPECT_TRUE(served.waitForLog("session " + std::to_string(session) + " failed: The X display " + display.name() +
                                  " has no XTEST extension, so input cannot be injected"))
        << served.log();
  }
  EXPECT_EQ(served.stop(), 0);
}

}  // namespace
