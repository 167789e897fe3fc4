#pragma once

// The input of one X display, shared by every session that drives it. The display's spare
// keycodes are one set for all its clients, so one XTest connection binds them for every
// session, and one input thread posts the sessions' events, one of each session in turn:
// a session that types characters waiting for a spare keycode slows the others by one such
// character at a time, never by its whole queue, and a session that has ended goes first,
// so that its end waits for nothing of the others'. Each session joins with a lane of its
// own, which holds its client's pointer, keys and clicks apart from the others'.
//
// Room is shared too: a session may queue up to its share of kQueuedInput, the whole of it
// divided among the sessions of the display, beyond which ready() waits until half of its
// share is posted. So a client whose input the display cannot keep up with is held back
// whether it types alone or beside others, a session that sends little is never held back
// behind a busy one, and together they hold about kQueuedInput: more only for a moment,
// while a session that joined has not yet let the others' queues fall to their new shares.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/one_shot.h"
#include "rfb/geometry.h"
#include "rfb/scroll_phase.h"
#include "server/desktop/desktop_input.h"

namespace platform::x11 {
class XTestInjector;
}  // namespace platform::x11

namespace server {

class DisplayInput : public std::enable_shared_from_this<DisplayInput> {
 public:
  // Input events not yet posted, for all the display's sessions together. A paste of some
  // ten thousand characters by a session alone is read whole, so that its client's next
  // requests are answered while it is typed.
  static constexpr std::size_t kQueuedInput = 65536;

  struct PointerEvent {
    rfb::VectorF at;
    std::uint8_t buttons = 0;
    // When the strand took it: click counting measures the client's timing, not the queue's.
    DesktopInput::Clock::time_point time;
  };
  struct ScrollEvent {
    rfb::VectorF at;
    rfb::VectorF by;
    rfb::RFBScrollPhase phase;
  };
  struct KeyEvent {
    std::uint32_t keysym = 0;
    bool down = false;
  };
  using Event = std::variant<PointerEvent, ScrollEvent, KeyEvent>;
  // Told where each pointer move of the lane goes, on the input thread, just before it is
  // posted.
  using OnMove = std::function<void(rfb::VectorF)>;

  class Lane;

  // The input of `display` ($DISPLAY when empty): the one its sessions share while any
  // holds it and its connection holds, else opened anew. Throws platform::x11::InputInjectionError when the display
  // cannot take synthetic input (no XTEST), platform::x11::XcbError when it cannot be opened.
  static std::shared_ptr<DisplayInput> open(const std::string& display);

  // Once every lane has left: the spare keycodes get their empty mappings back.
  ~DisplayInput();
  DisplayInput(const DisplayInput&) = delete;
  DisplayInput& operator=(const DisplayInput&) = delete;

  std::unique_ptr<Lane> join(OnMove onMove);

 private:
  struct Release {};
  using Item = std::variant<PointerEvent, ScrollEvent, KeyEvent, Release>;
  struct LaneState;
  using Lanes = std::list<std::shared_ptr<LaneState>>;

  explicit DisplayInput(std::unique_ptr<platform::x11::XTestInjector> injector);
  void add(LaneState& lane, Item item);
  void endTyping(LaneState& lane);
  void leave(const std::shared_ptr<LaneState>& lane);
  bool hasRoom(const LaneState& lane) const;
  boost::asio::awaitable<void> ready(LaneState& lane);
  std::size_t share() const;
  void inject();
  void post(LaneState& lane, const Item& item);
  // On the input thread, for the rebind of a spare keycode: false at once when the event
  // being posted came before its session's end, or as soon as the end comes.
  bool waitUnlessEnded(LaneState& lane, std::chrono::steady_clock::duration wait);

  // The input thread alone, and the destructor's once it has ended; open() asks whether
  // its connection broke.
  std::unique_ptr<platform::x11::XTestInjector> injector_;

  // Between the sessions' strands and the input thread. Events are numbered as they come in
  // each lane, whose `posted` counts those the input thread is done with.
  mutable std::mutex mutex_;
  std::condition_variable work_;     // the input thread's
  std::condition_variable drained_;  // a lane that leaves waits for its last event
  Lanes lanes_;
  Lanes::iterator next_ = lanes_.end();  // whose event is posted next
  std::size_t pending_ = 0;              // events in all the lanes' queues
  bool quit_ = false;
  std::thread thread_;
};

// One session's input on the display. Called from the session's strand (and stop()); the
// events of a lane are posted in the order they came.
class DisplayInput::Lane {
 public:
  // Ends the typing as endTyping() does, then returns once everything the lane queued has
  // been posted and the X server has handled it, so that a session that ends at any moment
  // leaves nothing held.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void add(Event event);
  // Queues the release of everything the client holds, before which no character is typed
  // on a spare keycode any more (typing them can take minutes, and their session is over);
  // what is queued before it is still posted. The room waited for is there at once.
  void endTyping();
  // False while the lane holds its share of what the display takes ahead.
  bool hasRoom() const;
  // Completes once the lane has room again, or its typing has ended. Never throws.
  boost::asio::awaitable<void> ready();

 private:
  friend class DisplayInput;
  Lane(std::shared_ptr<DisplayInput> display, std::shared_ptr<LaneState> state)
      : display_(std::move(display)), state_(std::move(state)) {}

  std::shared_ptr<DisplayInput> display_;
  std::shared_ptr<LaneState> state_;
};

}  // namespace server
