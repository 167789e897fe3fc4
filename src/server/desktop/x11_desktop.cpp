#include "server/desktop/x11_desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <utility>

#include "platform/x11/clipboard_selection.h"
#include "platform/x11/pointer_state.h"
#include "platform/x11/xcb_connection.h"

namespace server {

std::unique_ptr<X11Desktop> X11Desktop::open(const std::string& display) {
  auto input = DisplayInput::open(display);
  auto watcherConnection = platform::x11::XcbConnection::open(display);
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(input), std::move(watcherConnection)));
}

X11Desktop::X11Desktop(std::shared_ptr<DisplayInput> input,
                       std::unique_ptr<platform::x11::XcbConnection> watcherConnection)
    : watcherConnection_(std::move(watcherConnection)),
      pointerState_(std::make_unique<platform::x11::PointerState>(*watcherConnection_)),
      clipboard_(std::make_unique<platform::x11::ClipboardSelection>(*watcherConnection_)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  input_ = input->join([this](rfb::VectorF at) { noteInjected(at); });
  thread_ = std::thread([this] { watch(); });
}

X11Desktop::~X11Desktop() {
  {
    std::lock_guard lock(stateMutex_);
    quit_ = true;
    callbacks_.reset();
  }
  wake();
  thread_.join();
  ::close(wakeFd_);
  // The lane's end posts what is queued, the release last.
  input_.reset();
}

void X11Desktop::pointer(rfb::VectorF at, std::uint8_t buttons) {
  input_->add(DisplayInput::PointerEvent{at, buttons, DesktopInput::Clock::now()});
}

void X11Desktop::scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) {
  input_->add(DisplayInput::ScrollEvent{at, by, phase});
}

void X11Desktop::key(std::uint32_t keysym, bool down) { input_->add(DisplayInput::KeyEvent{keysym, down}); }

void X11Desktop::setClipboard(std::string text) {
  {
    std::lock_guard lock(stateMutex_);
    pendingClipboard_ = std::move(text);
  }
  wake();
}

void X11Desktop::start(OnCursor onCursor, OnPointer onPointer, OnClipboard onClipboard) {
  {
    std::lock_guard lock(stateMutex_);
    callbacks_ = std::make_shared<const Callbacks>(
        Callbacks{std::move(onCursor), std::move(onPointer), std::move(onClipboard)});
  }
  wake();
}

void X11Desktop::stop() {
  {
    std::lock_guard lock(stateMutex_);
    callbacks_.reset();
  }
  input_->endTyping();
}

bool X11Desktop::hasRoom() { return input_->hasRoom(); }

boost::asio::awaitable<void> X11Desktop::ready() { return input_->ready(); }

void X11Desktop::noteInjected(rfb::VectorF at) {
  // Noted just before the move is posted, so that the watcher never sees it first, and not
  // when it was queued: the display may still show a move queued before it, which is the
  // client's own too.
  std::lock_guard lock(stateMutex_);
  lastInjected_ = at;
}

void X11Desktop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void X11Desktop::watch() {
  xcb_connection_t* c = watcherConnection_->get();
  auto nextTick = std::chrono::steady_clock::now();
  std::uint64_t ticks = 0;
  bool readable = true;
  while (true) {
    bool watching = false;
    std::optional<std::string> write;
    {
      std::lock_guard lock(stateMutex_);
      if (quit_) return;
      watching = callbacks_ != nullptr;
      write = std::exchange(pendingClipboard_, std::nullopt);
    }
    if (write) clipboard_->write(std::move(*write));

    const auto now = std::chrono::steady_clock::now();
    if (!watching) {
      ticks = 0;
      nextTick = now;
    } else if (now >= nextTick) {
      tick(++ticks);
      nextTick += kTick;
      if (nextTick < now) nextTick = now + kTick;
    }
    // Last before sleeping: the replies waited for above may have queued events inside
    // xcb, which would not wake poll(). The socket itself is read only when poll() said it
    // had something: on a quiet desktop most wakes are the tick's, and a read that finds
    // nothing costs a system call each time.
    auto next = [&] { return readable ? xcb_poll_for_event(c) : xcb_poll_for_queued_event(c); };
    while (platform::x11::XcbReply<xcb_generic_event_t> event{next()}) {
      if (!pointerState_->handle(event.get())) clipboard_->handle(event.get());
    }
    if (watching) {
      if (auto text = clipboard_->takeFetched()) {
        OnClipboard report;
        {
          std::lock_guard lock(stateMutex_);
          if (callbacks_) report = callbacks_->onClipboard;
        }
        if (report) report(std::move(*text));
      }
    }
    int timeout = -1;
    if (watching) {
      // Rounded up: a wake a fraction of a millisecond early would find the tick not due
      // and spin on zero timeouts until it is.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{watcherConnection_->fileDescriptor(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (watcherConnection_->broken()) fds[0].fd = -1;
    readable = ::poll(fds, 2, timeout) < 0 || fds[0].revents != 0;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
    }
  }
}

void X11Desktop::tick(std::uint64_t count) {
  std::shared_ptr<const Callbacks> report;
  std::optional<rfb::VectorF> injected;
  {
    std::lock_guard lock(stateMutex_);
    if (!callbacks_) return;
    report = callbacks_;
    injected = lastInjected_;
  }

  auto reading = pointerState_->read();
  if (auto& image = reading.cursor) {
    // A change of the hotspot alone is not worth a cursor update, nor is a notification
    // whose cursor looks like the last one.
    if (!lastCursorPixels_ || *lastCursorPixels_ != image->pixels) {
      lastCursorPixels_ = image->pixels;
      report->onCursor(rfb::RFBCursor(image->width, image->height, image->hotspotX, image->hotspotY,
                                     std::move(image->pixels), 1));
    }
  }

  if (const auto& position = reading.position) {
    const rfb::VectorF location{static_cast<double>(position->x), static_cast<double>(position->y)};
    const bool unchanged = lastPointer_ && *lastPointer_ == location;
    lastPointer_ = location;
    // The client's own moves are not echoed back.
    const bool nearInjected =
        injected && std::abs(injected->x - location.x) <= 1 && std::abs(injected->y - location.y) <= 1;
    if (!unchanged && !nearInjected) report->onPointer(location);
  }

  if (count % kTicksPerClipboardCheck == 0) clipboard_->fetchIfChanged(std::chrono::steady_clock::now());
}

}  // namespace server
