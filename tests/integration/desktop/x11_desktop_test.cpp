// The desktop of a real X server (Xvfb): what XTest input, the watcher and the clipboard do
// as other X clients (an application window, xdotool, xclip, xkbcomp) see it.

#include "server/desktop/x11_desktop.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "integration/desktop/x_listener.h"
#include "platform/io_pool.h"
#include "platform/x11/xtest_injector.h"
#include "rfb/rfb_buttons.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::XListener;
using Kind = XListener::Event::Kind;


// Keys down and pointer buttons held on the display, as the server itself reports them.
struct Held {
  int keys = 0;
  int buttons = 0;
};

Held heldOn(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  Held held;
  if (auto* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
    for (std::uint8_t byte : keymap->keys) held.keys += __builtin_popcount(byte);
    std::free(keymap);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr)) {
    held.buttons = pointer->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                                    XCB_BUTTON_MASK_5);
    std::free(pointer);
  }
  xcb_disconnect(c);
  return held;
}

std::string keymapDump(const std::string& display) { return testing_support::displayCommandOutput(display, "xkbcomp -xkb " + display + " -"); }

// Keysyms of the characters of UTF-8 text, as a client sends them.
std::vector<std::uint32_t> keysymsOf(const std::u32string& text) {
  std::vector<std::uint32_t> keysyms;
  for (char32_t c : text) {
    const auto v = static_cast<std::uint32_t>(c);
    keysyms.push_back(v < 0x100 ? v : 0x01000000 | v);
  }
  return keysyms;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) out += testing_support::keysymText(c < 0x100 ? c : 0x01000000 | c);
  return out;
}

// What `xinput test-xi2 --root` prints of the display's devices: the raw key and button
// events one line each ("key down 38", "button up 1"), in order, and the root positions of
// pointer motions and button presses ("100,200"), as the X server delivered them.
class XInputRecording {
 public:
  struct Log {
    std::vector<std::string> raw;
    std::vector<std::string> motions;
    std::vector<std::string> presses;
  };

  explicit XInputRecording(const std::string& display)
      : path_(directory_.file("xi2.log")),
        process_({"env", "DISPLAY=" + display, "stdbuf", "-oL", "xinput", "test-xi2", "--root"}, path_) {}

  Log read() const {
    static const std::map<std::string, std::string> raw = {{"RawKeyPress", "key down "},
                                                           {"RawKeyRelease", "key up "},
                                                           {"RawButtonPress", "button down "},
                                                           {"RawButtonRelease", "button up "}};
    Log log;
    std::istringstream text(testing_support::readFile(path_));
    std::string line;
    std::string event;
    while (std::getline(text, line)) {
      if (line.rfind("EVENT type ", 0) == 0) {
        const auto open = line.find('(');
        event = open == std::string::npos ? "" : line.substr(open + 1, line.find(')') - open - 1);
        continue;
      }
      const auto first = line.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      const std::string field = line.substr(first);
      double x = 0, y = 0;
      if (auto it = raw.find(event); it != raw.end() && field.rfind("detail: ", 0) == 0) {
        log.raw.push_back(it->second + field.substr(8));
      } else if ((event == "Motion" || event == "ButtonPress") && std::sscanf(field.c_str(), "root: %lf/%lf", &x, &y) == 2) {
        // Device events come once for the pointer and once for its master.
        auto& list = event == "Motion" ? log.motions : log.presses;
        list.push_back(std::to_string(std::lround(x)) + "," + std::to_string(std::lround(y)));
      }
    }
    return log;
  }

 private:
  testing_support::TempDir directory_;
  std::string path_;
  testing_support::ChildProcess process_;
};

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::XvfbDisplay::available()) GTEST_SKIP() << "no Xvfb";
    // Without -noreset the server starts afresh whenever its last client leaves, as it does
    // between the sessions here, and a client connecting meanwhile can wait for ever.
    display = std::make_unique<testing_support::XvfbDisplay>("800x600x24", std::vector<std::string>{"-noreset"});
  }

  std::string name() const { return display->name(); }

  std::unique_ptr<testing_support::XvfbDisplay> display;
};

TEST_F(X11DesktopTest, KeysAndPointerArriveAsSent) {
  XListener listener(name());
  auto desktop = server::X11Desktop::open(name());
  for (std::uint32_t keysym : {0x61u, 0x41u, 0x3Fu, 0xFF0Du}) {
    desktop->key(keysym, true);
    desktop->key(keysym, false);
  }
  ASSERT_TRUE(listener.waitFor(Kind::keyDown, 6));
  std::vector<std::uint32_t> down;
  for (const auto& e : listener.events()) {
    if (e.kind == Kind::keyDown) down.push_back(e.detail);
  }
  // A and ? arrive with the Shift pressed around them.
  EXPECT_EQ(down, (std::vector<std::uint32_t>{0x61, 0xFFE1, 0x41, 0xFFE1, 0x3F, 0xFF0D}));

  listener.clear();
  desktop->pointer({123, 321}, 0);
  desktop->pointer({123, 321}, rfb::RFBButtons::left);
  desktop->pointer({123, 321}, 0);
  desktop->pointer({200.6, 100.4}, rfb::RFBButtons::wheelDown);
  desktop->pointer({200.6, 100.4}, 0);
  ASSERT_TRUE(listener.waitFor(Kind::buttonUp, 2));
  std::vector<std::string> seen;
  for (const auto& e : listener.events()) {
    if (e.kind == Kind::buttonDown || e.kind == Kind::buttonUp) {
      seen.push_back(std::to_string(e.detail) + (e.kind == Kind::buttonDown ? " down " : " up ") + std::to_string(e.x) +
                     "," + std::to_string(e.y));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1 down 123,321", "1 up 123,321", "5 down 201,100", "5 up 201,100"}));
  EXPECT_EQ(testing_support::displayCommandOutput(name(), "xdotool getmouselocation").rfind("x:201 y:100 ", 0), 0u);
}

TEST_F(X11DesktopTest, TheDevicesEventsAreTheOnesSent) {
  if (!testing_support::haveProgram("xinput") || !testing_support::haveProgram("stdbuf")) GTEST_SKIP();
  XInputRecording recording(name());
  auto desktop = server::X11Desktop::open(name());
  // xinput prints nothing until it listens: the pointer wiggles until its motion shows.
  int wiggles = 0;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        desktop->pointer({1, double(1 + ++wiggles % 2)}, 0);
        return !recording.read().motions.empty();
      },
      5s));

  for (std::uint32_t keysym : {0x61u, 0x41u, 0xFF0Du}) {
    desktop->key(keysym, true);
    desktop->key(keysym, false);
  }
  desktop->pointer({100, 200}, 0);
  desktop->pointer({100, 200}, rfb::RFBButtons::left);
  desktop->pointer({100, 200}, 0);
  const std::vector<std::string> expected = {
      "key down 38", "key up 38",                                // a
      "key down 50", "key down 38", "key up 50", "key up 38",    // A inside a Shift
      "key down 36", "key up 36",                                // Return
      "button down 1", "button up 1",
  };
  XInputRecording::Log log;
  testing_support::waitUntil([&] { return (log = recording.read()).raw.size() >= expected.size(); }, 5s);
  EXPECT_EQ(log.raw, expected);
  EXPECT_NE(std::find(log.motions.begin(), log.motions.end(), "100,200"), log.motions.end());
  EXPECT_EQ(log.presses, (std::vector<std::string>(log.presses.size(), "100,200")));
  EXPECT_FALSE(log.presses.empty());
  EXPECT_EQ(testing_support::displayCommandOutput(name(), "xdotool getmouselocation").rfind("x:100 y:200 ", 0), 0u);
}

// Xvfb takes no keymap from setxkbmap (its XKB ignores uploaded maps), TigerVNC's X server
// does. The Russian layout has no key for most of the ASCII characters. The last layout is
// set while a session runs, as a user switching layouts does.
TEST(X11DesktopLayouts, CharactersArriveExactlyOnEveryLayoutAndTheMapIsRestored) {
  if (!testing_support::haveProgram("Xvnc") || !testing_support::haveProgram("setxkbmap")) GTEST_SKIP();
  testing_support::VncServer server(testing_support::VncServer::Kind::xvnc, std::nullopt, 800, 600);
  const std::string name = server.display();
  const std::u32string corpus = U"aZ9!@<>|~{}ÄäöüßéèçàùñÿØ¿€жЖщЯ中文字かな한";
  auto setLayout = [&](const std::string& layout) {
    return testing_support::runCommand({"env", "DISPLAY=" + name, "setxkbmap", layout}) == 0;
  };
  std::string previous;
  const struct {
    const char* layout;
    bool duringSession;
  } layouts[] = {{"us", false}, {"ru", false}, {"de", false}, {"fr", false}, {"de", true}};
  for (const auto& [layout, duringSession] : layouts) {
    SCOPED_TRACE(layout);
    if (!duringSession) {
      ASSERT_TRUE(setLayout(layout));
    }
    {
      XListener listener(name);
      auto desktop = server::X11Desktop::open(name);
      if (duringSession) {
        desktop->key(0x61, true);  // the map is read, with the old layout
        desktop->key(0x61, false);
        ASSERT_TRUE(setLayout(layout));
        std::this_thread::sleep_for(200ms);
        listener.clear();
      }
      const std::string before = keymapDump(name);
      ASSERT_NE(before, previous) << "the layout was not set";
      previous = before;
      for (std::uint32_t keysym : keysymsOf(corpus)) {
        desktop->key(keysym, true);
        desktop->key(keysym, false);
      }
      const std::string expected = utf8(corpus);
      EXPECT_TRUE(testing_support::waitUntil([&] { return listener.typed().size() >= expected.size(); }, 5s));
      EXPECT_EQ(listener.typed(), expected);
      // stop() does not wait for the release it queues.
      desktop->stop();
      EXPECT_TRUE(testing_support::waitUntil([&] { return keymapDump(name) == before; }, 5s));
    }
    EXPECT_EQ(heldOn(name).keys, 0);
  }
}

TEST_F(X11DesktopTest, SessionsEndedAtAnyMomentLeaveNothingHeld) {
  const std::string before = keymapDump(name());
  std::mt19937 random(20);
  const std::uint32_t keysyms[] = {0x61, 0x41, 0xFFE1, 0xFFE3, 0xFFE9, 0xFFEB, 0xFF51, 0xE9, 0x01000436, 0x3C};
  for (int session = 0; session < 100; ++session) {
    auto desktop = server::X11Desktop::open(name());
    const int events = std::uniform_int_distribution<int>(0, 30)(random);
    std::uint8_t buttons = 0;
    for (int i = 0; i < events; ++i) {
      if (random() % 3 == 0) {
        buttons = static_cast<std::uint8_t>(random() & 0x7F);
        desktop->pointer({double(random() % 800), double(random() % 600)}, buttons);
      } else {
        desktop->key(keysyms[random() % std::size(keysyms)], random() % 4 != 0);
      }
    }
    if (session % 2 == 0) desktop->stop();
    desktop.reset();
    const Held held = heldOn(name());
    ASSERT_EQ(held.keys, 0) << "session " << session;
    ASSERT_EQ(held.buttons, 0) << "session " << session;
  }
  EXPECT_EQ(keymapDump(name()), before);
}

// A client that sends characters faster than the display takes them is held back: ready()
// waits while the queue is full. The session's end lets it go, drops the characters not yet
// typed and releases what the client held, without waiting for the typing.
TEST_F(X11DesktopTest, AClientThatOutrunsTheDisplayIsHeldBackAndItsEndDropsWhatWasNotTyped) {
  const std::string before = keymapDump(name());
  XListener listener(name());
  auto desktop = server::X11Desktop::open(name());
  platform::IoPool pool(1);
  auto ready = [&] { return boost::asio::co_spawn(pool.context(), desktop->ready(), boost::asio::use_future); };
  EXPECT_EQ(ready().wait_for(5s), std::future_status::ready);

  desktop->key(0xFFE1, true);  // Shift, held
  desktop->pointer({10, 10}, rfb::RFBButtons::left);
  // Far more distinct characters than there are spare keycodes: each binding anew waits a
  // quarter of a second, so a few dozen are typed while the test goes on.
  constexpr std::size_t kDistinct = 200;
  for (std::size_t i = 0; 2 * i < server::X11Desktop::kQueuedInput + 1000; ++i) {
    const auto keysym = static_cast<std::uint32_t>(0x01004E00 + i % kDistinct);
    desktop->key(keysym, true);
    desktop->key(keysym, false);
  }
  auto waiting = ready();
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  desktop->stop();
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  // Input after the end is still taken, behind the release.
  desktop->key(0x71, true);
  desktop->key(0x71, false);
  ASSERT_TRUE(testing_support::waitUntil([&] { return listener.typed().ends_with("q"); }, 10s));
  std::u32string queued;
  for (std::size_t i = 0; i < kDistinct; ++i) queued.push_back(static_cast<char32_t>(0x4E00 + i));
  const std::string typed = listener.typed();
  const std::string characters = typed.substr(0, typed.size() - 1);
  EXPECT_LT(characters.size(), utf8(queued).size()) << "the characters queued before the end were all typed";
  EXPECT_TRUE(characters == utf8(queued).substr(0, characters.size()))
      << characters.size() << " bytes typed are not the first of those queued";
  EXPECT_TRUE(testing_support::waitUntil([&] { return keymapDump(name()) == before; }, 5s));
  const Held held = heldOn(name());
  EXPECT_EQ(held.keys, 0);
  EXPECT_EQ(held.buttons, 0);
}

// A client busy elsewhere reads each press with the keyboard map it finds when it gets to
// it. A character typed on a spare keycode just before its session's end empties the
// keycode reaches it as that character all the same, and so does the next session's.
TEST_F(X11DesktopTest, ABusyClientReadsTheCharacterTypedJustBeforeTheSessionsEnd) {
  XListener listener(name(), 60ms);
  for (char32_t c : {U'\u4E00', U'\u4E01'}) {
    auto desktop = server::X11Desktop::open(name());
    desktop->key(0x01000000 | static_cast<std::uint32_t>(c), true);
    desktop->key(0x01000000 | static_cast<std::uint32_t>(c), false);
  }
  ASSERT_TRUE(listener.waitFor(Kind::keyDown, 2));
  EXPECT_EQ(listener.typed(), utf8(U"\u4E00\u4E01"));
}

TEST_F(X11DesktopTest, WithoutXTestTheSinkSaysItCannotInject) {
  testing_support::XvfbDisplay bare("320x240x24", {"-extension", "XTEST"});
  try {
    server::X11Desktop::open(bare.name());
    FAIL() << "opened without XTEST";
  } catch (const platform::x11::InputInjectionError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The X display " + bare.name() + " has no XTEST extension, so input cannot be injected");
  }
}

}  // namespace
