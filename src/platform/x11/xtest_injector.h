#pragma once

// Synthetic input for an X display through XTest: absolute pointer moves, button and key
// presses, the live keyboard map read in the current XKB group, and spare keycodes bound for
// the moment to keysyms that no key produces (the least recently used of them is reused
// when none is free, once clients had time to read the map it was pressed with). Every
// binding is undone by restore() and by the destructor. What is posted is confirmed by a
// round trip every so many requests, so that a flood of input waits for the X server instead
// of piling up in it ahead of every other client. Used from one thread at a time; posting
// never throws once open() succeeded, a broken connection drops events silently.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

// The display cannot take synthetic input.
class InputInjectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class XTestInjector {
 public:
  struct Stroke {
    std::uint8_t keycode = 0;
    bool shift = false;
    std::optional<std::uint8_t> levelThreeKey;
  };

  // Opens a connection of its own. Throws InputInjectionError when the display lacks XTEST,
  // XcbError when it cannot be opened.
  static std::unique_ptr<XTestInjector> open(const std::string& display = {});

  ~XTestInjector();
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  void move(int x, int y);
  void button(int button, bool down);
  void key(std::uint8_t keycode, bool down);
  // Sends what was posted; waits for the X server once it has many requests unconfirmed.
  void flush();

  // The lowest level of the current group on which some key produces `keysym`.
  std::optional<Stroke> find(std::uint32_t keysym);
  // Presses and releases a spare keycode bound to `keysym`; false when there is none. Waits
  // first when the keycode it takes was pressed with another keysym too recently.
  bool type(std::uint32_t keysym);
  // How long type(keysym) would wait now, so that a caller can wait where it can be woken.
  std::chrono::steady_clock::duration rebindWait(std::uint32_t keysym) const;
  // Gives every spare keycode its empty mapping back, once the last press is as old as a
  // binding anew waits for, and waits until the server handled everything posted.
  void restore();

  // Keycodes this display leaves without symbols, which bindings use.
  std::size_t spareCount() const { return spares_.size(); }
  // The X server closed the connection, or a protocol error broke it; from any thread.
  bool broken() const { return connection_->broken(); }

 private:
  struct Spare {
    std::uint8_t keycode = 0;
    std::uint32_t keysym = 0;  // 0: not bound
    std::uint64_t lastUse = 0;
    std::chrono::steady_clock::time_point pressedAt;
  };

  explicit XTestInjector(std::unique_ptr<XcbConnection> connection);
  void readMapping();
  void takeEvents();
  std::uint32_t symbol(std::uint8_t keycode, int column) const;
  void bind(std::uint8_t keycode, std::uint32_t keysym);
  // Waits until the server has handled every request sent so far.
  void sync();

  std::unique_ptr<XcbConnection> connection_;
  bool haveXkb_ = false;
  std::uint8_t xkbEvent_ = 0;
  int group_ = 0;  // the keyboard's current XKB group
  bool mappingStale_ = true;
  std::uint8_t minKeycode_ = 8;
  std::uint8_t maxKeycode_ = 255;
  int perKeycode_ = 0;
  std::vector<std::uint32_t> keysyms_;
  std::vector<Spare> spares_;
  std::uint64_t uses_ = 0;
  // Requests sent since the last round trip was asked for, which is not yet waited for.
  std::size_t unconfirmed_ = 0;
  std::optional<xcb_get_input_focus_cookie_t> confirmation_;
};

}  // namespace platform::x11
