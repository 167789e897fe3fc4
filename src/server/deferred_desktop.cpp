/*
 * Forwards input and watcher calls to one desktop held through two pointers, and ignores them
 * while there is none. close() and the destructor empty both pointers into a closure that gives
 * them up on another thread; after close() the destructor finds nothing left to do.
 */
#include "server/deferred_desktop.h"

#include <system_error>
#include <thread>
#include <utility>

namespace server {

DeferredDesktop::~DeferredDesktop() {
  if (!input_ && !watcher_) return;
  auto end = [input = std::move(input_), watcher = std::move(watcher_)]() mutable {
    watcher.reset();
    input.reset();
  };
  try {
    // The closure owns both pointers and refers to nothing of this object, so the detached thread
    // may outlive it.
    std::thread(std::move(end)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: dropping the work that was to run there ended the desktop here.
  }
}

boost::asio::awaitable<void> DeferredDesktop::close() {
  if (!input_ && !watcher_) co_return;
  // Emptied before the wait starts, so that calls arriving during it are dropped and a second
  // close() returns at once.
  auto end = [input = std::exchange(input_, nullptr), watcher = std::exchange(watcher_, nullptr)]() mutable {
    watcher.reset();
    input.reset();
    return true;
  };
  // A named local: GCC 12 destroys some temporaries of a co_await expression twice.
  auto ending = platform::runBlocking<bool>(std::move(end));
  co_await std::move(ending);
}

void DeferredDesktop::pointer(rfb::VectorF at, std::uint8_t buttons) {
  if (input_) input_->pointer(at, buttons);
}

void DeferredDesktop::scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) {
  if (input_) input_->scroll(at, by, phase);
}

void DeferredDesktop::key(std::uint32_t keysym, bool down) {
  if (input_) input_->key(keysym, down);
}

void DeferredDesktop::setClipboard(std::string text) {
  if (input_) input_->setClipboard(std::move(text));
}

// Without a desktop there is room, in step with ready(), which then completes at once.
bool DeferredDesktop::hasRoom() { return !input_ || input_->hasRoom(); }

boost::asio::awaitable<void> DeferredDesktop::ready() {
  if (input_) co_await input_->ready();
}

void DeferredDesktop::start(OnCursor onCursor, OnPointer onPointer, OnClipboard onClipboard) {
  if (watcher_) watcher_->start(std::move(onCursor), std::move(onPointer), std::move(onClipboard));
}

void DeferredDesktop::stop() {
  if (watcher_) watcher_->stop();
}

}  // namespace server
