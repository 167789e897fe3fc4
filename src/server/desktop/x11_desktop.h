#pragma once

// The screen server's link to an X11 desktop, as both its input sink and its desktop
// watcher. Input goes through the display-free core to XTest on a connection of its own;
// the watcher's thread owns a second connection, on which it reads the pointer every 50 ms
// (and the cursor image on those ticks that follow a cursor notification), answers and
// follows the CLIPBOARD selection, and checks for another client's clipboard text every
// tenth tick. Input calls come from the server's strand; the
// callbacks run on the watcher's thread. stop() and the destructor release every key and
// button the client holds and give spare keycodes their empty mappings back, so that a
// session that ends at any moment leaves nothing held.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  struct Callbacks {
    OnCursor onCursor;
    OnPointer onPointer;
    OnClipboard onClipboard;
  };

  X11Desktop(std::unique_ptr<platform::x11::XTestInjector> injector,
             std::unique_ptr<platform::x11::XcbConnection> watcherConnection);
  void releaseHeld();
  void watch();
  void tick(std::uint64_t count);
  void wake();

  // Input: the core and its poster, on the server's strand; the mutex covers stop() and the
  // destructor, which may come from elsewhere.
  std::mutex inputMutex_;
  std::unique_ptr<platform::x11::XTestInjector> injector_;
  std::unique_ptr<Poster> poster_;
  DesktopInput input_;

  // Shared between the strand and the watcher's thread.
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
