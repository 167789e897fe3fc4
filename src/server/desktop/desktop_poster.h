#pragma once

// What the desktop's input core asks of the display: absolute pointer moves, button and key
// presses by X11 number, and the live keyboard map. The X11 implementation posts through
// XTest; tests record the calls. Called from one thread at a time.

#include <cstdint>
#include <optional>

namespace server {

// Where the live keyboard map carries a keysym in the current group.
struct KeyStroke {
  std::uint8_t keycode = 0;
  bool shift = false;                          // the keysym is on the Shift level
  std::optional<std::uint8_t> levelThreeKey;  // held for AltGr levels: the key that selects them
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

class DesktopPoster {
 public:
  virtual ~DesktopPoster() = default;

  // Root-window coordinates.
  virtual void move(int x, int y) = 0;
  // X11 buttons: 1 left, 2 middle, 3 right, 4 to 7 the wheels. `clickCount` is the press's
  // place in a run of clicks; X11 events carry none, but it is the desktop's to know.
  virtual void button(int button, bool down, int clickCount) = 0;
  virtual void key(std::uint8_t keycode, bool down) = 0;
  // The keysym's key in the live map, when some key of it produces the keysym.
  virtual std::optional<KeyStroke> find(std::uint32_t keysym) = 0;
  // Presses and releases a key that produces `keysym`, binding a spare keycode to it for
  // the moment when no key does; false when the display has no key to spare.
  virtual bool type(std::uint32_t keysym) = 0;
  // Sends what was posted.
  virtual void flush() = 0;
};

}  // namespace server
