/*
 * Turns an X display into a stream of NV12 pictures on a thread of its own. start() subscribes to
 * display changes and damage, builds the converter, pool and grabber, and launches the thread
 * last. run() sleeps until damage, a ring of the wake signal or a deadline, grabs when the pacer
 * allows it, converts into a pool picture and passes that to onPicture. stop() and update() leave
 * a request under the mutex and ring the wake, and the thread looks for it at the top of each
 * turn. onPicture, onDisplayChanged and onStopped are called on the capture thread.
 */
#include "platform/x11/screen_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/x11/frame_pacer.h"
#include "platform/x11/nv12_converter.h"
#include "platform/x11/picture_pool.h"
#include "platform/x11/screen_grabber.h"
#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

using Clock = std::chrono::steady_clock;

namespace {

// NV12 shares one pair of chroma samples among 2x2 pixels, so 1366x768 passes and 1365x768 throws.
// An interval of zero would leave the pacer no limit to keep.
void requireValid(const CaptureSettings& settings) {
  if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2 || settings.pictures < 1 ||
      settings.interval <= std::chrono::nanoseconds::zero())
    throw std::invalid_argument("Capture needs even picture sides of at least 2, a picture and an interval");
}

// An eventfd that ends the capture thread's wait. Shared with the pool's pictures, which
// ring it when they come back, whenever that is.
class WakeSignal {
 public:
  // Non-blocking, so clear() returns at once when nothing was rung and ring() cannot stall the
  // thread that lets go of a picture.
  WakeSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~WakeSignal() { close(fd_); }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int fd() const { return fd_; }
  // Rings add up in the counter: three before the thread looks make one wake-up and one read. A
  // write refused because the counter is full loses nothing, as the descriptor is readable then
  // anyway.
  void ring() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
  }
  void clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(fd_, &count, sizeof count);
  }

 private:
  const int fd_;
};

}  // namespace

// The mutex guards stopRequested, ended, pendingSettings and settingsApplied. The working fields
// above it belong to start() until the thread is launched and to the capture thread until it is
// joined; bounds, sharedMemory and wake keep the values start() left, so other threads may read
// them.
struct ScreenCapture::Loop {
  // Declared first and so destroyed last, as the grabber is built on it.
  std::unique_ptr<XcbConnection> connection;
  CaptureCallbacks callbacks;
  CaptureOptions options;
  PixelRect bounds;
  CaptureSettings settings;
  std::unique_ptr<ScreenGrabber> grabber;
  std::unique_ptr<Nv12Converter> converter;
  std::unique_ptr<PicturePool> pool;
  FramePacer pacer{CaptureSettings{}.interval};
  xcb_damage_damage_t damage = XCB_NONE;
  int damageEvent = -1;  // the DamageNotify event code, -1 without XDamage
  int randrEvent = -1;   // the first RandR event code, -1 without RandR
  std::shared_ptr<const WakeSignal> wake = std::make_shared<const WakeSignal>();
  bool sharedMemory = false;

  std::mutex mutex;
  bool stopRequested = false;
  bool ended = false;
  std::optional<CaptureSettings> pendingSettings;
  std::promise<void> settingsApplied;
  std::thread thread;

  void signal() const { wake->ring(); }

  void requestStop() {
    {
      std::lock_guard lock(mutex);
      stopRequested = true;
    }
    signal();
    // A callback may ask for the stop on the capture thread, which cannot join itself; run() then
    // returns at its next look at stopRequested. A repeated stop finds the thread already joined
    // and ends here too.
    if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) return;
    thread.join();
    // The shared segments go now, not when the capture is destroyed: the server detaches
    // them before it answers the round trip.
    grabber.reset();
    if (!connection->broken()) {
      xcb_connection_t* c = connection->get();
      // The focus itself is of no interest: the server handles a connection's requests in order,
      // so this reply proves that the earlier ones are done.
      XcbReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
  }

  // Builds the new converter and pool before replacing either, so sizes that are refused leave the
  // old pair and settings in use. A new interval alone keeps both. Pictures of a replaced pool
  // that are still out are freed on return and ring nothing.
  void apply(const CaptureSettings& next) {
    if (next.width != settings.width || next.height != settings.height || next.pictures != settings.pictures) {
      auto nextConverter = std::make_unique<Nv12Converter>(bounds.width, bounds.height, next.width, next.height);
      auto nextPool = std::make_unique<PicturePool>(next.width, next.height, next.pictures,
                                                    [wake = wake] { wake->ring(); });
      converter = std::move(nextConverter);
      pool = std::move(nextPool);
    }
    settings = next;
    pacer.setInterval(next.interval);
  }

  // Returns whether damage inside the bounds arrived.
  bool drainEvents(bool& displayChanged) {
    bool damaged = false;
    xcb_connection_t* c = connection->get();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      XcbReply<xcb_generic_event_t> event(raw);
      // The top bit only marks an event sent by another client, so it is masked off before the
      // codes are compared.
      const int type = event->response_type & 0x7f;
      if (damageEvent >= 0 && type == damageEvent) {
        const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(raw);
        const PixelRect area{notify->area.x, notify->area.y, notify->area.width, notify->area.height};
        // Damage is watched on the whole root: with bounds that start at x = 1920, a change
        // between x = 0 and 99 does not count.
        if (area.intersects(bounds)) damaged = true;
      } else if (randrEvent >= 0 &&
                 (type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent + XCB_RANDR_NOTIFY)) {
        displayChanged = true;
      }
    }
    return damaged;
  }

  // forced asks for a picture even of an unchanged screen, dirty remembers damage until a grab
  // takes it up, and changeReported limits onDisplayChanged to one call per capture.
  void run() {
    pacer.allowNow(Clock::now());
    Clock::time_point nextVerification = pacer.next() + options.verificationInterval;
    bool forced = true;
    bool dirty = false;
    bool changeReported = false;
    // The display changed under a grab that it made impossible: nothing more is grabbed,
    // and the restart that the change asks for stops this capture.
    bool awaitingRestart = false;
    const int xfd = connection->fileDescriptor();
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopRequested) return;
        if (pendingSettings) {
          try {
            apply(*pendingSettings);
            settingsApplied.set_value();
            // The next picture must have the new settings even if the screen is still, so it skips
            // both the wait for damage and the comparison.
            forced = true;
            pacer.allowNow(Clock::now());
          } catch (...) {
            settingsApplied.set_exception(std::current_exception());
          }
          pendingSettings.reset();
        }
      }
      // A still screen sleeps until the next comparison; damage wakes it sooner. With every
      // picture out, nothing can be captured before one comes back, which rings the wake.
      const bool starved = pool->available() == 0 || awaitingRestart;
      // Without XDamage this is never true, and the loop wakes whenever the pacer allows a
      // picture.
      const bool idle = !forced && !dirty && damageEvent >= 0;
      const Clock::time_point until = idle ? std::max(pacer.next(), nextVerification) : pacer.next();
      // A moment already past becomes zero, since ppoll refuses a negative timeout.
      const auto wait = std::max(until - Clock::now(), Clock::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
      // The nanoseconds must stay below one second, so 1.5 s is split into 1 s and 500000000 ns.
      const timespec timeout{static_cast<time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
      // After an interruption by a signal both revents are still zero, and the turn goes on as if
      // nothing had arrived.
      if (ppoll(fds, 2, starved ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) {
        fail(std::make_exception_ptr(XcbError("Waiting for the X display failed")));
        return;
      }
      if (fds[1].revents & POLLIN) wake->clear();
      bool displayChanged = false;
      if (drainEvents(displayChanged)) dirty = true;
      if (connection->broken()) {
        fail(closedConnection());
        return;
      }
      if (displayChanged && !changeReported) {
        changeReported = true;
        if (callbacks.onDisplayChanged) callbacks.onDisplayChanged();
      }
      if (awaitingRestart) continue;
      const Clock::time_point now = Clock::now();
      // Damage can end the wait before the pacer is ready. dirty stays set, so the next wait lasts
      // only until pacer.next().
      if (!pacer.due(now)) continue;
      // Without XDamage every tick looks; the comparison keeps a still screen from costing
      // an encode.
      const bool verification = now >= nextVerification;
      if (!forced && !dirty && !verification && damageEvent >= 0) continue;
      // The consumer holds every picture: wait for one to come back, keeping the damage.
      if (pool->available() == 0) continue;
      // Charged before the grab, so that a grab which finds nothing new, and leaves by continue,
      // is paced like any other.
      pacer.taken(now);
      try {
        // Emptied before the grab: a change that lands after this request is reported anew. The
        // other way round, a change between grab and subtraction would be wiped without having
        // been seen. Without any subtraction, damage within the box already reported would raise
        // no further event.
        if (dirty && damage != XCB_NONE) xcb_damage_subtract(connection->get(), damage, XCB_NONE, XCB_NONE);
        dirty = false;
        nextVerification = now + options.verificationInterval;
        const ScreenGrabber::Image image = grabber->grab();
        if (!forced && !grabber->changedSinceLastGrab()) continue;
        forced = false;
        // Not null: this thread alone takes pictures, others only bring them back, and available()
        // was above zero a moment ago.
        auto picture = pool->take();
        video::Picture published;
        try {
          converter->convert(image.pixels, image.bytesPerRow, *picture);
        } catch (...) {
          // Published although it failed, because letting go of the shared handle is what brings
          // the picture back; plain deletion would leave the pool one short for good.
          published = pool->publish(std::move(picture));
          throw;
        }
        published = pool->publish(std::move(picture));
        if (callbacks.onPicture) callbacks.onPicture(std::move(published));
      } catch (...) {
        // A display that goes away while a grab waits for its reply fails the grab; that is
        // the display's end, not a refused grab, and says so.
        if (connection->broken()) {
          fail(closedConnection());
          return;
        }
        // A screen that shrank refuses a grab of the old rectangle: the change's notice
        // came before the refusal, or the root no longer holds the bounds.
        if (callbacks.onDisplayChanged && (changeReported || changedUnderGrab())) {
          if (!changeReported) {
            changeReported = true;
            callbacks.onDisplayChanged();
          }
          awaitingRestart = true;
          continue;
        }
        fail(std::current_exception());
        return;
      }
    }
  }

  // Reads the queued events first, then asks the server for the root's present size, which tells
  // of a shrunken screen even when no notice has arrived.
  bool changedUnderGrab() {
    bool displayChanged = false;
    drainEvents(displayChanged);
    return displayChanged || !readRootRect(*connection).contains(bounds);
  }

  std::exception_ptr closedConnection() const {
    return std::make_exception_ptr(XcbError("The X display " + connection->displayName() + " closed the connection"));
  }

  // ended is set under the mutex that update() holds to check it, so a late request is either
  // refused there or failed here, and no caller waits for a thread that is gone.
  void runToEnd() {
    run();
    std::lock_guard lock(mutex);
    ended = true;
    if (pendingSettings) {
      settingsApplied.set_exception(std::make_exception_ptr(
          XcbError("Capture of the X display " + connection->displayName() + " has stopped")));
      pendingSettings.reset();
    }
  }

  void fail(std::exception_ptr error) {
    if (callbacks.onStopped) callbacks.onStopped(std::move(error));
  }
};

std::unique_ptr<ScreenCapture> ScreenCapture::start(const std::string& display, CaptureCallbacks callbacks,
                                                    CaptureOptions options) {
  auto loop = std::make_unique<Loop>();
  loop->connection = XcbConnection::open(display);
  loop->callbacks = std::move(callbacks);
  loop->options = options;
  xcb_connection_t* c = loop->connection->get();
  const xcb_window_t root = loop->connection->root();

  // Watch first, read second: a change after this point is an event in the queue.
  if (loop->connection->hasExtension(&xcb_randr_id)) {
    auto version = takeReply(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
    if (version) {
      xcb_randr_select_input(c, root,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
      loop->randrEvent = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
    }
  }
  loop->bounds = readDisplayBounds(*loop->connection);
  const CaptureSettings settings = loop->callbacks.settingsFor(loop->bounds);
  if (loop->bounds.empty())
    throw XcbError("The X display " + loop->connection->displayName() + " shows nothing to capture");
  requireValid(settings);
  loop->apply(settings);

  if (loop->connection->hasExtension(&xcb_damage_id)) {
    auto version = takeReply(c, xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1));
    if (version) {
      loop->damage = xcb_generate_id(c);
      xcb_damage_create(c, loop->damage, root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
      // The server assigns each extension its event codes at run time, so the code is worked out
      // from first_event.
      loop->damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    }
  }
  if (loop->damageEvent < 0 && loop->callbacks.log)
    loop->callbacks.log("The X display offers no DAMAGE: every frame interval compares the whole screen");

  loop->grabber = std::make_unique<ScreenGrabber>(*loop->connection, loop->bounds, options.forbidSharedMemory);
  loop->sharedMemory = loop->grabber->usesSharedMemory();
  if (!loop->sharedMemory && loop->callbacks.log)
    loop->callbacks.log("Capture reads the screen without shared memory (" + loop->grabber->fallbackReason() +
                        "), which costs a copy through the X connection");
  xcb_flush(c);

  // The Loop stays at the same heap address when its unique_ptr moves into the ScreenCapture,
  // whose destructor stops the thread before letting the Loop go.
  Loop* raw = loop.get();
  loop->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "zez.capture");
    raw->runToEnd();
  });
  return std::unique_ptr<ScreenCapture>(new ScreenCapture(std::move(loop)));
}

ScreenCapture::ScreenCapture(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

ScreenCapture::~ScreenCapture() { stop(); }

const PixelRect& ScreenCapture::bounds() const { return loop_->bounds; }

bool ScreenCapture::usesSharedMemory() const { return loop_->sharedMemory; }

// Waits until the capture thread has applied the settings, and rethrows its error if they were
// refused. Calling this from a capture callback would make that thread wait for itself. Calls must
// not overlap, as a second one replaces the promise the first is waiting on.
void ScreenCapture::update(const CaptureSettings& settings) {
  requireValid(settings);
  std::future<void> applied;
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->stopRequested || loop_->ended)
      throw XcbError("Capture of the X display " + loop_->connection->displayName() + " has stopped");
    loop_->settingsApplied = std::promise<void>();
    applied = loop_->settingsApplied.get_future();
    loop_->pendingSettings = settings;
  }
  loop_->signal();
  applied.get();
}

void ScreenCapture::stop() { loop_->requestStop(); }

}  // namespace platform::x11
