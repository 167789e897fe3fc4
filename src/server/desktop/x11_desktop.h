#pragma once

// The screen server's link to an X11 desktop, as both its input sink and its desktop
// watcher. Input goes through the display-free core to XTest on a connection of its own,
// run by an input thread in the order the client sent it: the server's strand only queues
// each event, so a round trip or the wait before a spare keycode is bound anew never holds
// up its pictures, and ready() tells the server when to stop reading the client because too
// much is queued. The watcher's thread owns a second connection, on which it reads the
// pointer every 50 ms (and the cursor image on those ticks that follow a cursor
// notification), answers and follows the CLIPBOARD selection, and checks for another
// client's clipboard text every tenth tick. Input calls come from the server's strand; the
// callbacks run on the watcher's thread. stop() returns at once: what is queued before it
// is still posted, but typing stops at the first character that would wait for a spare
// keycode (typing them can take minutes, and their session is over); then every key and
// button the client holds is released and spare keycodes get their empty mappings back.
// The destructor does the same and returns once the X server has handled it, so that a
// session that ends at any moment leaves nothing held.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/one_shot.h"
#include "server/desktop/desktop_input.h"
#include "server/desktop_watcher.h"
#include "server/input_sink.h"

namespace platform::x11 {
class XTestInjector;
class XcbConnection;
class PointerState;
class ClipboardSelection;
}  // namespace platform::x11

namespace server {

class X11Desktop : public InputSink, public DesktopWatcher {
 public:
  static constexpr std::chrono::milliseconds kTick{50};
  static constexpr int kTicksPerClipboardCheck = 10;
  // Input events not yet posted, beyond which ready() waits until half of them are: a client
  // that sends faster than the display takes them (a flood of characters that each need a
  // keycode bound) is held back, while a paste of some ten thousand characters is read
  // whole, so that the client's next requests are answered while it is typed.
  static constexpr std::size_t kQueuedInput = 65536;

  // Opens `display` ($DISPLAY when empty). Throws platform::x11::InputInjectionError when it
  // cannot take synthetic input (no XTEST), platform::x11::XcbError when it cannot be opened
  // or lacks XFIXES.
  static std::unique_ptr<X11Desktop> open(const std::string& display = {});

  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  void pointer(rfb::VectorF at, std::uint8_t buttons) override;
  void scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) override;
  void key(std::uint32_t keysym, bool down) override;
  void setClipboard(std::string text) override;
  bool hasRoom() override;
  boost::asio::awaitable<void> ready() override;

  void start(OnCursor onCursor, OnPointer onPointer, OnClipboard onClipboard) override;
  void stop() override;

 private:
  class Poster;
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
  struct ReleaseEvent {};
  using InputEvent = std::variant<PointerEvent, ScrollEvent, KeyEvent, ReleaseEvent>;
  struct Callbacks {
    OnCursor onCursor;
    OnPointer onPointer;
    OnClipboard onClipboard;
  };

  X11Desktop(std::unique_ptr<platform::x11::XTestInjector> injector,
             std::unique_ptr<platform::x11::XcbConnection> watcherConnection);
  void enqueue(InputEvent event);
  // Queues the release of everything held, behind which no character is typed on a spare
  // keycode any more.
  void endTyping();
  void inject();
  void post(const InputEvent& event);
  // On the input thread, for the rebind of a spare keycode: false at once when the event
  // being posted came before the session's end, or as soon as the end comes.
  bool waitUnlessEnded(std::chrono::steady_clock::duration wait);
  void noteInjected(rfb::VectorF at);
  void watch();
  void tick(std::uint64_t count);
  void wake();

  // The input thread alone, and the destructor's once it has ended.
  std::unique_ptr<platform::x11::XTestInjector> injector_;
  std::unique_ptr<Poster> poster_;
  DesktopInput input_;
  bool typingDropped_ = false;  // until the release at the session's end

  // Between the strand (and stop()) and the input thread. Events are numbered as they
  // come; `posted_` counts those the input thread is done with, and `typingEndsAt_` is the
  // release at the session's end, before which a character that waits for a spare keycode
  // is dropped with the keys after it.
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<InputEvent> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t posted_ = 0;
  std::uint64_t typingEndsAt_ = 0;
  std::optional<platform::OneShotResolver<void>> roomWaiter_;  // the server, until there is room
  bool inputQuit_ = false;
  std::thread inputThread_;

  // Shared between the strand, the input thread and the watcher's thread.
  std::mutex stateMutex_;
  std::optional<rfb::VectorF> lastInjected_;
  std::optional<std::string> pendingClipboard_;  // only the newest waits
  // Shared, so that a tick takes them without copying three functions.
  std::shared_ptr<const Callbacks> callbacks_;
  bool quit_ = false;

  // The watcher's thread alone.
  std::unique_ptr<platform::x11::XcbConnection> watcherConnection_;
  std::unique_ptr<platform::x11::PointerState> pointerState_;
  std::unique_ptr<platform::x11::ClipboardSelection> clipboard_;
  std::optional<std::vector<std::uint32_t>> lastCursorPixels_;
  std::optional<rfb::VectorF> lastPointer_;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace server
