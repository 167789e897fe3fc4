#include "server/desktop/x11_desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/x11/clipboard_selection.h"
#include "platform/x11/pointer_state.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xtest_injector.h"

namespace server {

class X11Desktop::Poster : public DesktopPoster {
 public:
  Poster(X11Desktop& desktop, platform::x11::XTestInjector& injector) : desktop_(desktop), injector_(injector) {}

  void move(int x, int y) override {
    desktop_.noteInjected({static_cast<double>(x), static_cast<double>(y)});
    injector_.move(x, y);
  }
  void button(int button, bool down, int) override { injector_.button(button, down); }
  void key(std::uint8_t keycode, bool down) override { injector_.key(keycode, down); }
  std::optional<KeyStroke> find(std::uint32_t keysym) override {
    auto stroke = injector_.find(keysym);
    if (!stroke) return std::nullopt;
    return KeyStroke{stroke->keycode, stroke->shift, stroke->levelThreeKey};
  }
  bool type(std::uint32_t keysym) override {
    // A character that must wait for a keycode to bind it to is dropped once its session
    // has ended, also while it waits; handled all the same, so that no key of the table
    // stands in for it.
    const auto wait = injector_.rebindWait(keysym);
    if (wait > std::chrono::steady_clock::duration{} && !desktop_.waitUnlessEnded(wait)) {
      desktop_.typingDropped_ = true;
      return true;
    }
    return injector_.type(keysym);
  }
  void flush() override { injector_.flush(); }

 private:
  X11Desktop& desktop_;
  platform::x11::XTestInjector& injector_;
};

std::unique_ptr<X11Desktop> X11Desktop::open(const std::string& display) {
  auto injector = platform::x11::XTestInjector::open(display);
  auto watcherConnection = platform::x11::XcbConnection::open(display);
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(injector), std::move(watcherConnection)));
}

X11Desktop::X11Desktop(std::unique_ptr<platform::x11::XTestInjector> injector,
                       std::unique_ptr<platform::x11::XcbConnection> watcherConnection)
    : injector_(std::move(injector)),
      poster_(std::make_unique<Poster>(*this, *injector_)),
      input_(*poster_),
      watcherConnection_(std::move(watcherConnection)),
      pointerState_(std::make_unique<platform::x11::PointerState>(*watcherConnection_)),
      clipboard_(std::make_unique<platform::x11::ClipboardSelection>(*watcherConnection_)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  inputThread_ = std::thread([this] { inject(); });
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
  endTyping();
  {
    std::lock_guard lock(queueMutex_);
    inputQuit_ = true;
  }
  queueChanged_.notify_all();
  // The input thread posts what is queued, the release last, before it ends.
  inputThread_.join();
}

void X11Desktop::pointer(rfb::VectorF at, std::uint8_t buttons) {
  enqueue(PointerEvent{at, buttons, DesktopInput::Clock::now()});
}

void X11Desktop::scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) {
  enqueue(ScrollEvent{at, by, phase});
}

void X11Desktop::key(std::uint32_t keysym, bool down) { enqueue(KeyEvent{keysym, down}); }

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
  endTyping();
}

bool X11Desktop::hasRoom() {
  std::lock_guard lock(queueMutex_);
  return queued_ - posted_ < kQueuedInput;
}

boost::asio::awaitable<void> X11Desktop::ready() {
  std::optional<platform::OneShot<void>> room;
  {
    std::lock_guard lock(queueMutex_);
    if (queued_ - posted_ >= kQueuedInput) {
      auto [waiter, resolver] = platform::makeOneShot<void>();
      roomWaiter_ = std::move(resolver);
      room.emplace(std::move(waiter));
    }
  }
  if (room) co_await room->wait();
}

void X11Desktop::enqueue(InputEvent event) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(queueMutex_);
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(event));
    ++queued_;
  }
  // The input thread takes the whole queue at once, so it waits for events only when the
  // queue is empty: a flood costs one wake a batch, not one an event.
  if (wasEmpty) queueChanged_.notify_all();
}

void X11Desktop::endTyping() {
  std::optional<platform::OneShotResolver<void>> room;
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(ReleaseEvent{});
    typingEndsAt_ = ++queued_;
    // What is left posts quickly now.
    room = std::exchange(roomWaiter_, std::nullopt);
  }
  queueChanged_.notify_all();
  if (room) room->resolve();
}

bool X11Desktop::waitUnlessEnded(std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(queueMutex_);
  // The event being posted is the one after those done.
  return !queueChanged_.wait_for(lock, wait, [&] { return posted_ + 1 < typingEndsAt_; });
}

void X11Desktop::inject() {
  std::unique_lock lock(queueMutex_);
  while (true) {
    queueChanged_.wait(lock, [&] { return inputQuit_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // Taken in one go, so that the strand can queue more while these are posted.
    std::deque<InputEvent> batch = std::exchange(queue_, {});
    lock.unlock();
    for (const InputEvent& event : batch) {
      post(event);
      std::optional<platform::OneShotResolver<void>> room;
      {
        std::lock_guard counted(queueMutex_);
        ++posted_;
        // Half the queue free, so that a client held back is not woken for every event.
        if (roomWaiter_ && queued_ - posted_ <= kQueuedInput / 2) room = std::exchange(roomWaiter_, std::nullopt);
      }
      if (room) room->resolve();
    }
    lock.lock();
  }
}

void X11Desktop::noteInjected(rfb::VectorF at) {
  // Noted just before the move is posted, so that the watcher never sees it first, and not
  // when it was queued: the display may still show a move queued before it, which is the
  // client's own too.
  std::lock_guard lock(stateMutex_);
  lastInjected_ = at;
}

void X11Desktop::post(const InputEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PointerEvent>) {
          input_.pointer(e.at, e.buttons, e.time);
        } else if constexpr (std::is_same_v<E, ScrollEvent>) {
          input_.scroll(e.at, e.by, e.phase);
        } else if constexpr (std::is_same_v<E, KeyEvent>) {
          // Once a character was dropped, the keys after it up to the release go too: what
          // is typed of a session that ended is what it sent, up to a point.
          if (!typingDropped_) input_.key(e.keysym, e.down);
        } else {
          typingDropped_ = false;
          input_.releaseAll();
          injector_->restore();
        }
      },
      event);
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
