#pragma once

// The screen server's link to an X11 desktop, as both its input sink and its desktop
// watcher. Input goes through the display-free core to XTest in a lane of the display's
// input, which every session of the display shares with its spare keycodes, and which posts
// it in the order the client sent it: the server's strand only queues each event, so a
// round trip or the wait before a spare keycode is bound anew never holds up its pictures,
// and ready() tells the server when to stop reading the client because it holds its share
// of what the display takes ahead. The watcher's thread owns a connection of its own, on
// which it reads the pointer every 50 ms (and the cursor image on those ticks that follow
// a cursor notification), answers and follows the CLIPBOARD selection, and checks for
// another client's clipboard text every tenth tick. Input calls come from the server's
// strand; the callbacks run on the watcher's thread. stop() returns at once: what is queued
// before it is still posted, but typing stops at the first character that would wait for a
// spare keycode (typing them can take minutes, and their session is over); then every key
// and button the client holds is released, and spare keycodes get their empty mappings
// back (another session that types on binds what it needs anew). The destructor
// does the same and returns once the X server has handled it, so that a session that ends
// at any moment leaves nothing held; it waits for the X server, so owners run it on a
// thread of its own.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/desktop/display_input.h"
#include "server/desktop_watcher.h"
#include "server/input_sink.h"

namespace platform::x11 {
class XcbConnection;
class PointerState;
class ClipboardSelection;
}  // namespace platform::x11

namespace server {

class X11Desktop : public InputSink, public DesktopWatcher {
 public:
  static constexpr std::chrono::milliseconds kTick{50};
  static constexpr int kTicksPerClipboardCheck = 10;
  // Input events not yet posted, for all the sessions of the display together; beyond its
  // share, ready() waits until half of it is posted.
  static constexpr std::size_t kQueuedInput = DisplayInput::kQueuedInput;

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
  struct Callbacks {
    OnCursor onCursor;
    OnPointer onPointer;
    OnClipboard onClipboard;
  };

  X11Desktop(std::shared_ptr<DisplayInput> input, std::unique_ptr<platform::x11::XcbConnection> watcherConnection);
  void noteInjected(rfb::VectorF at);
  void watch();
  void tick(std::uint64_t count);
  void wake();

  std::unique_ptr<DisplayInput::Lane> input_;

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
