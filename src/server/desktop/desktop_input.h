#pragma once

// The input half of the desktop without the display: turns the client's pointer masks,
// continuous scrolls and keysyms into moves, presses and typed keysyms for a DesktopPoster,
// with click counting, wheel steps on rising edges, scroll remainders carried into wheel
// clicks, the Shift wrap around characters that need it, and a record of everything held
// so that the end of a session releases it. A value owned by one thread (the desktop's
// input thread); the clock is passed in.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "rfb/geometry.h"
#include "rfb/scroll_phase.h"
#include "server/desktop/desktop_poster.h"
#include "server/desktop/key_map.h"

namespace server {

class DesktopInput {
 public:
  using Clock = std::chrono::steady_clock;

  // Successive presses of one button count as a double (triple...) click within this time
  // and distance. X11 has no system value for either.
  static constexpr std::chrono::milliseconds kDoubleClickInterval{500};
  static constexpr double kClickDistance = 4;
  // Display pixels of continuous scroll per wheel click, as a wheel step counts.
  static constexpr double kPixelsPerWheelClick = 24;

  explicit DesktopInput(DesktopPoster& poster) : poster_(poster) {}

  void pointer(rfb::VectorF at, std::uint8_t buttons, Clock::time_point now);
  // Wheel clicks act where the pointer is: the pointer goes to `at` before them.
  void scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase);
  void key(std::uint32_t keysym, bool down);
  // Releases every key and button the client holds, in reverse order of their presses.
  void releaseAll();

  // Where the last pointer event or scroll put the pointer.
  std::optional<rfb::VectorF> lastInjected() const { return lastInjected_; }
  rfb::VectorF scrollRemainder() const { return scrollRemainder_; }

 private:
  struct LastDown {
    Clock::time_point time;
    rfb::VectorF location;
    int button = 0;
    int count = 0;
  };

  void press(std::uint8_t keycode, bool down);
  void pressCharacter(const KeyStroke& stroke, bool down);
  void pressSpecial(std::uint32_t keysym, const KeyMap::Code& fallback, bool down);
  void pressTableCode(std::uint32_t keysym, const KeyMap::Code& code, bool down);
  bool shiftHeld() const { return heldModifiers_[static_cast<int>(KeyMap::Modifier::shift)] > 0; }

  DesktopPoster& poster_;
  std::uint8_t buttons_ = 0;
  std::optional<rfb::VectorF> lastInjected_;
  std::optional<LastDown> lastDown_;
  rfb::VectorF scrollRemainder_;
  // Keysyms of each modifier the client holds down (Shift_L and Shift_R count apart).
  int heldModifiers_[4] = {0, 0, 0, 0};
  // Keycode pressed for each keysym the client holds, so that its release lifts the same
  // key even when the map changed meanwhile.
  std::map<std::uint32_t, std::uint8_t> heldKeys_;
  // Keycodes down on the display because of us, in press order.
  std::vector<std::uint8_t> down_;
};

}  // namespace server
