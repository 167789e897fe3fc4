#pragma once

// The screen server's link to an X11 desktop, as both its input sink and its desktop
// watcher. Input goes through the display-free core to XTest on a connection of its own,
// run by an input thread in the order the client sent it: the server's strand only queues
// each event, so a round trip or the wait before a spare keycode is bound anew never holds
// up its pictures. The watcher's thread owns a second connection, on which it reads the
// pointer every 50 ms (and the cursor image on those ticks that follow a cursor
// notification), answers and follows the CLIPBOARD selection, and checks for another
// client's clipboard text every tenth tick. Input calls come from the server's strand; the
// callbacks run on the watcher's thread. stop() and the destructor post what is queued,
// release every key and button the client holds and give spare keycodes their empty
// mappings back, and return once the X server has handled that, so that a session that
// ends at any moment leaves nothing held.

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
  // Input events queued for the input thread at most. A client that sends faster than the
  // display takes them (a flood of characters that each need a keycode bound) waits for
  // room; a paste of some thousand characters does not.
  static constexpr std::size_t kQueuedInput = 16384;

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
  // Queues `event` behind those before it; the number it was given.
  std::uint64_t enqueue(InputEvent event);
  void inject();
  void post(const InputEvent& event);
  void noteInjected(rfb::VectorF at);
  void releaseHeld();
  void watch();
  void tick(std::uint64_t count);
  void wake();

  // The input thread alone, and the destructor's once it has ended.
  std::unique_ptr<platform::x11::XTestInjector> injector_;
  std::unique_ptr<Poster> poster_;
  DesktopInput input_;

  // Between the strand (and stop()) and the input thread. Events are numbered as they
  // come; `posted_` counts those the input thread is done with.
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<InputEvent> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t posted_ = 0;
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
