#pragma once

// An X client that sees what a user's application would: a focused window over the whole
// screen that records key presses as the keysyms its keyboard map gives them at that
// moment, button presses and pointer motion. Its own thread reads the events.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class XListener {
 public:
  struct Event {
    enum class Kind { keyDown, keyUp, buttonDown, buttonUp, motion } kind;
    std::uint32_t detail = 0;  // keysym, or button number
    int x = 0;
    int y = 0;
    std::chrono::steady_clock::time_point at;
  };

  // `behind`: how long after it came each event is read, as by a client busy elsewhere; it
  // reads a changed keyboard map only then, and so reads a press with the map of that time.
  explicit XListener(const std::string& display, std::chrono::milliseconds behind = {});
  ~XListener();

  xcb_window_t window() const { return window_; }
  std::vector<Event> events() const;
  void clear();
  // UTF-8 of the characters typed so far (key presses of printable keysyms).
  std::string typed() const;
  // Waits until `count` events of `kind` arrived.
  bool waitFor(Event::Kind kind, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  void run();
  void readMapping();
  void take(const xcb_generic_event_t* event, std::chrono::steady_clock::time_point at);
  std::uint32_t keysym(std::uint8_t keycode, std::uint16_t state) const;

  xcb_connection_t* connection_;
  std::chrono::milliseconds behind_;
  xcb_window_t window_ = 0;
  std::atomic<bool> quit_{false};
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::uint8_t minKeycode_ = 8;
  int perKeycode_ = 0;
  std::vector<std::uint32_t> keysyms_;
  std::thread thread_;
};

// A shell command's standard output, run with DISPLAY set to `display`.
std::string displayCommandOutput(const std::string& display, const std::string& command);

// The keysym's character as UTF-8; empty when it stands for none.
std::string keysymText(std::uint32_t keysym);

}  // namespace testing_support
