#include "server/desktop/desktop_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using server::DesktopInput;
using server::KeyStroke;

// Writes every call as a line; `live` stands for the display's keyboard map.
class RecordingPoster : public server::DesktopPoster {
 public:
  void move(int x, int y) override { lines.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
  void button(int button, bool down, int clickCount) override {
    lines.push_back("button " + std::to_string(button) + (down ? " down " : " up ") + std::to_string(clickCount));
  }
  void key(std::uint8_t keycode, bool down) override {
    lines.push_back("key " + std::to_string(keycode) + (down ? " down" : " up"));
  }
  std::optional<KeyStroke> find(std::uint32_t keysym) override {
    auto it = live.find(keysym);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  bool type(std::uint32_t keysym) override {
    if (!spares) return false;
    char text[16];
    std::snprintf(text, sizeof text, "type %x", keysym);
    lines.push_back(text);
    return true;
  }
  void flush() override {}

  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::map<std::uint32_t, KeyStroke> live;
  bool spares = false;  // the display has keycodes to bind
  std::vector<std::string> lines;
};

using Lines = std::vector<std::string>;

class DesktopInputTest : public ::testing::Test {
 protected:
  void pointer(double x, double y, std::uint8_t mask, std::chrono::milliseconds at = 0ms) {
    input.pointer({x, y}, mask, start + at);
  }

  RecordingPoster poster;
  DesktopInput input{poster};
  DesktopInput::Clock::time_point start{};
};

TEST_F(DesktopInputTest, ClicksCountWithinTheIntervalAndDistance) {
  pointer(10, 10, 0);
  pointer(10, 10, 1, 0ms);
  pointer(10, 10, 0, 50ms);
  EXPECT_EQ(poster.take(), (Lines{"move 10,10", "move 10,10", "button 1 down 1", "move 10,10", "button 1 up 1"}));

  pointer(12, 14, 1, 300ms);  // second press: within 500 ms and 4 points
  pointer(12, 14, 0, 350ms);
  pointer(14, 14, 1, 700ms);  // third, 400 ms after the second
  EXPECT_EQ(poster.take(), (Lines{"move 12,14", "button 1 down 2", "move 12,14", "button 1 up 2", "move 14,14",
                                  "button 1 down 3"}));
  pointer(14, 14, 0, 750ms);
  poster.take();

  pointer(19, 14, 1, 800ms);  // 5 points away
  pointer(19, 14, 0, 820ms);
  pointer(19, 14, 4, 840ms);  // a right press after a left one
  pointer(19, 14, 0, 860ms);
  pointer(19, 14, 4, 1400ms);  // beyond the interval
  EXPECT_EQ(poster.take(), (Lines{"move 19,14", "button 1 down 1", "move 19,14", "button 1 up 1", "move 19,14",
                                  "button 3 down 1", "move 19,14", "button 3 up 1", "move 19,14", "button 3 down 1"}));
}

TEST_F(DesktopInputTest, WheelBitsStepOnRisingEdgesBeforeButtons) {
  struct Case {
    std::uint8_t from;
    std::uint8_t to;
    Lines posted;
  };
  const Case cases[] = {
      {0, 8, {"move 5,6", "button 4 down 1", "button 4 up 1"}},
      {8, 8, {"move 5,6"}},  // held: no step
      {8, 0, {"move 5,6"}},  // released: no step
      {0, 16, {"move 5,6", "button 5 down 1", "button 5 up 1"}},
      {0, 32 | 64, {"move 5,6", "button 6 down 1", "button 6 up 1", "button 7 down 1", "button 7 up 1"}},
      {0, 9, {"move 5,6", "button 4 down 1", "button 4 up 1", "button 1 down 1"}},
      {0, 2, {"move 5,6", "button 2 down 1"}},
  };
  for (const Case& c : cases) {
    DesktopInput fresh{poster};
    fresh.pointer({5, 6}, c.from, start);
    poster.take();
    fresh.pointer({5.4, 5.6}, c.to, start + 10ms);
    EXPECT_EQ(poster.take(), c.posted) << int(c.from) << " -> " << int(c.to);
  }
}

TEST_F(DesktopInputTest, ContinuousScrollCarriesItsRemainderIntoWheelClicksAtItsPoint) {
  using rfb::RFBScrollPhase;
  pointer(400, 300, 0);
  poster.take();
  // Too little for a click: the pointer stays where the client left it.
  input.scroll({10, 20}, {0, 9.6}, RFBScrollPhase::began);
  input.scroll({10, 20}, {0, 9.6}, RFBScrollPhase::changed);
  EXPECT_TRUE(poster.take().empty());
  EXPECT_EQ(input.lastInjected(), (rfb::VectorF{400, 300}));
  input.scroll({10.4, 20.6}, {0, 9.6}, RFBScrollPhase::changed);
  EXPECT_EQ(poster.take(), (Lines{"move 10,21", "button 4 down 1", "button 4 up 1"}));
  EXPECT_EQ(input.lastInjected(), (rfb::VectorF{10.4, 20.6}));
  EXPECT_NEAR(input.scrollRemainder().y, 4.8, 1e-9);

  input.scroll({30, 40}, {-36, -60}, RFBScrollPhase::changed);
  EXPECT_EQ(poster.take(), (Lines{"move 30,40", "button 5 down 1", "button 5 up 1", "button 5 down 1", "button 5 up 1",
                                  "button 7 down 1", "button 7 up 1"}));
  input.scroll({30, 40}, {0, 0}, RFBScrollPhase::ended);
  EXPECT_TRUE(poster.take().empty());
  EXPECT_EQ(input.scrollRemainder(), (rfb::VectorF{0, 0}));

  // A hostile distance is bounded, and a non-number is nothing.
  input.scroll({30, 40}, {0, 1e12}, RFBScrollPhase::momentumEnded);
  EXPECT_EQ(poster.take().size(), 129u);
  input.scroll({30, 40}, {std::nan(""), std::numeric_limits<double>::infinity()}, RFBScrollPhase::changed);
  EXPECT_TRUE(poster.take().empty());
}

TEST_F(DesktopInputTest, TableCharactersGetTheShiftWrap) {
  // No live map: the US table decides.
  input.key(0x41, true);
  input.key(0x41, false);
  EXPECT_EQ(poster.take(), (Lines{"key 50 down", "key 38 down", "key 50 up", "key 38 up"}));

  input.key(0xFFE1, true);  // the client's Shift
  input.key(0x41, true);
  input.key(0x41, false);
  input.key(0xFFE1, false);
  EXPECT_EQ(poster.take(), (Lines{"key 50 down", "key 38 down", "key 38 up", "key 50 up"}));

  input.key(0xFFE3, true);
  input.key(0xFFE3, false);
  input.key(0x61, true);
  input.key(0x61, false);
  EXPECT_EQ(poster.take(), (Lines{"key 37 down", "key 37 up", "key 38 down", "key 38 up"}));
}

TEST_F(DesktopInputTest, LiveMapLevelsDecideShiftAndAltGr) {
  // A German layout: < unshifted on its own key, @ on AltGr+q, > on Shift of that key.
  poster.spares = true;
  poster.live[0x3C] = KeyStroke{94, false, std::nullopt};
  poster.live[0x3E] = KeyStroke{94, true, std::nullopt};
  poster.live[0x40] = KeyStroke{24, false, std::uint8_t{92}};
  poster.live[0xE4] = KeyStroke{48, false, std::nullopt};
  poster.live[0xFF09] = KeyStroke{23, false, std::nullopt};

  input.key(0x40, true);
  input.key(0x40, false);
  EXPECT_EQ(poster.take(), (Lines{"key 92 down", "key 24 down", "key 92 up", "key 24 up"}));

  input.key(0x3E, true);
  input.key(0x3E, false);
  EXPECT_EQ(poster.take(), (Lines{"key 50 down", "key 94 down", "key 50 up", "key 94 up"}));

  // Shift+comma on the client gives <, which needs no Shift here: the held Shift is lifted.
  input.key(0xFFE1, true);
  input.key(0x3C, true);
  input.key(0x3C, false);
  // Shift+Tab keeps its Shift.
  input.key(0xFF09, true);
  input.key(0xFF09, false);
  input.key(0xFFE1, false);
  EXPECT_EQ(poster.take(), (Lines{"key 50 down", "key 50 up", "key 94 down", "key 50 down", "key 94 up", "key 23 down",
                                  "key 23 up", "key 50 up"}));

  // ä is on a key of this layout; ö and Cyrillic are not and are typed on a spare keycode.
  input.key(0xE4, true);
  input.key(0xE4, false);
  input.key(0xF6, true);
  input.key(0xF6, false);
  input.key(0x01000436, true);
  EXPECT_EQ(poster.take(), (Lines{"key 48 down", "key 48 up", "type f6", "type 1000436"}));

  // An ASCII character this layout has no key for is typed too, whether sent as Latin-1 or
  // as Unicode: the table's US key would give this layout's character of that key. Only a
  // display without keys to spare gets the table's key.
  input.key(0x7C, true);
  input.key(0x0100007C, true);
  EXPECT_EQ(poster.take(), (Lines{"type 7c", "type 7c"}));
  poster.spares = false;
  input.key(0x7C, true);
  input.key(0x7C, false);
  EXPECT_EQ(poster.take(), (Lines{"key 50 down", "key 51 down", "key 50 up", "key 51 up"}));
}

TEST_F(DesktopInputTest, ReleaseAllLiftsWhatTheClientHolds) {
  input.key(0xFFE3, true);  // Control
  input.key(0xFFE1, true);  // Shift
  input.key(0xFFE2, true);  // Shift_R: the same key, pressed once
  input.key(0xFFE2, true);  // key repeat
  input.key(0x61, true);
  pointer(1, 2, 1 | 4);
  poster.take();
  input.key(0xFFE2, false);  // Shift_L still holds the key
  EXPECT_TRUE(poster.take().empty());
  input.releaseAll();
  EXPECT_EQ(poster.take(), (Lines{"key 38 up", "key 50 up", "key 37 up", "button 1 up 1", "button 3 up 1"}));
  input.releaseAll();
  EXPECT_TRUE(poster.take().empty());
  // Releases after the end find nothing held, and are harmless.
  input.key(0x61, false);
  EXPECT_EQ(poster.take(), (Lines{"key 38 up"}));
}

}  // namespace
