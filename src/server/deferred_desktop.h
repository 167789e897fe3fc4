#pragma once

// The desktop of a session that opens it only once the session has been admitted: an input
// sink and desktop watcher that pass every call on to the desktop set later. The server
// calls neither before its handshake is through, by which time its admission has set the
// desktop; a session that ends sooner has nothing to stop. set() and every call come from
// the server's strand. Opening a display and ending its desktop both wait for its X server,
// which may never answer, so they run on threads of their own: close() lets the owner wait
// for the end without holding a thread, and a desktop not closed before the destructor
// ends on its own.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "platform/blocking_call.h"
#include "server/desktop_watcher.h"
#include "server/input_sink.h"

namespace server {

class DeferredDesktop : public InputSink, public DesktopWatcher {
 public:
  // `desktop` is both the input sink and the watcher.
  template <typename Desktop>
  void set(std::shared_ptr<Desktop> desktop) {
    input_ = desktop;
    watcher_ = std::move(desktop);
  }
  // Sets the desktop that `open` returns, run on a thread of its own: opening a display
  // waits for its server, which no thread of the pool may do.
  template <typename Open>
  boost::asio::awaitable<void> open(Open open) {
    // A named local: GCC 12 destroys some temporaries of a co_await expression twice.
    auto opening = platform::runBlocking<decltype(open())>(std::move(open));
    set(co_await std::move(opening));
  }
  // Ends the desktop, once the server is done with it, and completes when it has ended:
  // what the client held is released. Later calls reach no desktop.
  boost::asio::awaitable<void> close();
  ~DeferredDesktop() override;

  void pointer(rfb::VectorF at, std::uint8_t buttons) override;
  void scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) override;
  void key(std::uint32_t keysym, bool down) override;
  void setClipboard(std::string text) override;
  // The desktop's, so that a client that outruns it is held back.
  bool hasRoom() override;
  boost::asio::awaitable<void> ready() override;

  void start(OnCursor onCursor, OnPointer onPointer, OnClipboard onClipboard) override;
  void stop() override;

 private:
  std::shared_ptr<InputSink> input_;
  std::shared_ptr<DesktopWatcher> watcher_;
};

}  // namespace server
