// Display capture on real X servers: pictures that match the screen, with and without
// MIT-SHM; shared segments no other user can read; a still screen that costs nothing; the
// display kept awake only while capturing; an X server that goes away, and one that never
// answers; a display that changes size (Xephyr), and one that shrinks under a grab. Then the
// screen-server tool serving an X display to the system's own client: a sound H.264 stream,
// a refined still picture close to the screen, nothing sent for a still screen, and size
// changes that reach the client as DesktopSize and a keyframe of the new size, however many
// and however fast.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <xcb/screensaver.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "integration/server/served_screen.h"
#include "integration/server/server_stream.h"
#include "platform/io_pool.h"
#include "platform/x11/display_bounds.h"
#include "platform/x11/screen_capture.h"
#include "platform/x11/xcb_connection.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "rfb/video_frame_slot.h"
#include "server/capture/display_capturer.h"
#include "server/capture/x11_capture_layer.h"
#include "support/async.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/vnc_server.h"
#include "support/x_screen.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support::server_stream;
using platform::video::Picture;
using testing_support::ChildProcess;
using testing_support::RgbPicture;
using testing_support::ServedScreen;
using testing_support::XvfbDisplay;

double psnrOf(double squares, double count) {
  const double mean = squares / count;
  return mean == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mean);
}

double luma709(double red, double green, double blue) {
  return 16 + 219 * (0.2126 * red + 0.7152 * green + 0.0722 * blue) / 255;
}

// The captured picture's luma against the screen's, read through the matrix and range
// the pictures claim: a wrong region, stride, matrix or range shows here.
double lumaPSNR(const platform::video::Nv12Picture& picture, const RgbPicture& screen) {
  double squares = 0;
  for (int y = 0; y < picture.height(); ++y) {
    const std::uint8_t* luma = picture.luma() + static_cast<std::size_t>(y) * picture.lumaStride();
    const std::uint8_t* rgb = screen.rgb.data() + static_cast<std::size_t>(y) * screen.width * 3;
    for (int x = 0; x < picture.width(); ++x) {
      const double error = luma709(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]) - luma[x];
      squares += error * error;
    }
  }
  return psnrOf(squares, static_cast<double>(picture.width()) * picture.height());
}

double lumaPSNR(const platform::video::BgraImage& decoded, const RgbPicture& screen) {
  double squares = 0;
  for (int y = 0; y < decoded.height(); ++y) {
    const std::uint8_t* bgra = decoded.row(y);
    const std::uint8_t* rgb = screen.rgb.data() + static_cast<std::size_t>(y) * screen.width * 3;
    for (int x = 0; x < decoded.width(); ++x) {
      const double error = luma709(bgra[4 * x + 2], bgra[4 * x + 1], bgra[4 * x]) -
                           luma709(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
      squares += error * error;
    }
  }
  return psnrOf(squares, static_cast<double>(decoded.width()) * decoded.height());
}

// X clients that give a desktop something to show, stopped with the value.
class Clients {
 public:
  explicit Clients(const std::string& display) {
    for (const std::vector<std::string>& geometry : {std::vector<std::string>{"xcalc", "-geometry", "+200+150"},
                                                    {"xlogo", "-geometry", "400x400+700+300"},
                                                    {"xeyes", "-geometry", "300x200+1300+600"}}) {
      std::vector<std::string> argv{"env", "DISPLAY=" + display};
      argv.insert(argv.end(), geometry.begin(), geometry.end());
      clients_.push_back(std::make_unique<ChildProcess>(argv));
    }
    std::this_thread::sleep_for(1s);
  }
  // A window of its own that travels across the screen for `length`, a step every 16 ms.
  static void move(const std::string& display, std::chrono::milliseconds length);

 private:
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

// A white window of its own on a display, its corner travelling within `reach` of the
// screen's, one step at each call. Gone with the value.
class TravellingWindow {
 public:
  TravellingWindow(const std::string& display, std::pair<int, int> reach)
      : connection_(platform::x11::XcbConnection::open(display)), reach_(reach) {
    xcb_connection_t* c = connection_->get();
    window_ = xcb_generate_id(c);
    const std::uint32_t values[] = {connection_->screen()->white_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, connection_->root(), 0, 0, 320, 240, 4,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_->screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window_);
  }
  ~TravellingWindow() {
    xcb_connection_t* c = connection_->get();
    xcb_destroy_window(c, window_);
    platform::x11::XcbReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  TravellingWindow(const TravellingWindow&) = delete;
  TravellingWindow& operator=(const TravellingWindow&) = delete;

  void step() {
    const std::uint32_t position[] = {static_cast<std::uint32_t>((steps_ * 23) % reach_.first),
                                      static_cast<std::uint32_t>((steps_ * 11) % reach_.second)};
    ++steps_;
    xcb_configure_window(connection_->get(), window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    xcb_flush(connection_->get());
  }

 private:
  std::unique_ptr<platform::x11::XcbConnection> connection_;
  std::pair<int, int> reach_;
  xcb_window_t window_ = XCB_NONE;
  int steps_ = 0;
};

void Clients::move(const std::string& display, std::chrono::milliseconds length) {
  TravellingWindow window(display, {1500, 800});
  for (const auto end = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < end;) {
    window.step();
    std::this_thread::sleep_for(16ms);
  }
}

// A window that travels, a step every 16 ms, on a thread of its own until stopped, within
// the corner that every size a test gives the display shows; held, it keeps still.
class MovingWindow {
 public:
  explicit MovingWindow(std::string display)
      : thread_([this, display = std::move(display)] {
          try {
            TravellingWindow window(display, {320, 240});
            std::unique_lock lock(mutex_);
            while (!stopping_) {
              if (held_) {
                changed_.wait(lock);
                continue;
              }
              lock.unlock();
              window.step();
              std::this_thread::sleep_for(16ms);
              lock.lock();
              ++steps_;
              changed_.notify_all();
            }
          } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            failure_ = e.what();
            changed_.notify_all();
          }
        }) {}
  ~MovingWindow() { stop(); }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Returns once the window is on its way again: a step was taken since.
  bool resume() {
    std::unique_lock lock(mutex_);
    held_ = false;
    changed_.notify_all();
    const int from = steps_;
    return changed_.wait_for(lock, 20s, [&] { return steps_ > from || !failure_.empty(); }) && failure_.empty();
  }
  // What ended the moves early; empty when nothing did.
  std::string stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool stopping_ = false;
  int steps_ = 0;
  std::string failure_;
  std::thread thread_;  // last: it starts once the rest is there
};

// A DisplayCapturer on an X display, with what it delivered.
class Capture {
 public:
  explicit Capture(const std::string& display, platform::x11::CaptureOptions options = {})
      : capturer_(server::DisplayCapturer::make(std::make_shared<server::X11CaptureLayer>(
                                                    display, [this](const std::string& line) { note(line); }, options),
                                                pool_.context())) {}
  ~Capture() { stop(); }

  server::PixelSize start() {
    auto onFrame = [this](Picture picture) {
      std::lock_guard lock(mutex_);
      pictures_.push_back(std::move(picture));
      // Like the server, hold only the newest few.
      if (pictures_.size() > 2) pictures_.erase(pictures_.begin());
      ++count_;
      changed_.notify_all();
    };
    auto onFailure = [this](std::exception_ptr error) {
      std::lock_guard lock(mutex_);
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
      changed_.notify_all();
    };
    return testing_support::runAwaitable(strand_, capturer_->start(std::move(onFrame), std::move(onFailure)));
  }
  void stop() {
    if (stopped_.exchange(true)) return;
    testing_support::runAwaitable(strand_, capturer_->stop());
  }
  void configure(rfb::VideoStreamOptions options) {
    testing_support::runAwaitable(strand_, capturer_->configure(options));
  }
  // The newest picture once `count` pictures arrived in all.
  Picture waitForPictures(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return count_ >= count; })) return nullptr;
    return pictures_.back();
  }
  Picture waitForSize(int width, int height, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      return !pictures_.empty() && pictures_.back()->width() == width && pictures_.back()->height() == height;
    });
    return pictures_.empty() ? nullptr : pictures_.back();
  }
  std::string waitForFailure(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !failure_.empty(); });
    return failure_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  server::DisplayCapturer& capturer() { return *capturer_; }

 private:
  void note(const std::string& line) {
    std::lock_guard lock(mutex_);
    notes_ += line + "\n";
  }
  platform::IoPool pool_{2};
  platform::Strand strand_{pool_.makeStrand()};
  std::shared_ptr<server::DisplayCapturer> capturer_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
  std::size_t count_ = 0;
  std::string failure_;
  std::string notes_;
};

// The MIT-SCREEN-SAVER state of a display: XCB_SCREENSAVER_STATE_ON when it blanked.
int screenSaverState(const std::string& display) {
  auto connection = platform::x11::XcbConnection::open(display);
  auto reply = platform::x11::takeReply(connection->get(), xcb_screensaver_query_info_reply,
                                        xcb_screensaver_query_info(connection->get(), connection->root()));
  return reply ? reply->state : -1;
}

// Shared segments this process created: (mode, marked for removal).
std::vector<std::pair<unsigned, bool>> ownSharedSegments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  std::vector<std::pair<unsigned, bool>> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, size = 0, creator = 0;
    unsigned perms = 0;
    fields >> key >> id >> std::oct >> perms >> std::dec >> size >> creator;
    if (creator == ::getpid()) found.emplace_back(perms & 0777, (perms & 01000) != 0);
  }
  return found;
}

TEST(DisplayBounds, PrimaryOutputThenFirstMonitorThenScreen) {
  using platform::x11::PixelRect;
  const PixelRect screen{0, 0, 3840, 1080};
  const std::vector<PixelRect> monitors{{0, 0, 0, 0}, {1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  struct Case {
    const char* name;
    std::optional<PixelRect> primary;
    std::vector<PixelRect> monitors;
    PixelRect expected;
  } cases[] = {
      // A primary output right of another keeps its offset, so pointer coordinates land on it.
      {"primary", PixelRect{1920, 0, 1920, 1080}, monitors, {1920, 0, 1920, 1080}},
      {"primary that is off", PixelRect{0, 0, 0, 0}, monitors, {1920, 0, 1920, 1080}},
      {"no primary", std::nullopt, monitors, {1920, 0, 1920, 1080}},
      {"nothing but the screen", std::nullopt, {}, screen},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::x11::chooseDisplayBounds(c.primary, c.monitors, screen), c.expected) << c.name;
}

bool haveX() { return XvfbDisplay::available() && testing_support::haveProgram("xwd"); }

TEST(DisplayCapture, PicturesMatchTheScreenAndAStillScreenCostsNothing) {
  if (!haveX()) GTEST_SKIP() << "no Xvfb";
  XvfbDisplay display("1920x1080x24");
  Clients clients(display.name());
  Capture capture(display.name());
  EXPECT_EQ(capture.start(), (server::PixelSize{1920, 1080}));
  const auto bounds = capture.capturer().displayBounds();
  EXPECT_EQ(bounds.width, 1920);
  EXPECT_EQ(bounds.height, 1080);

  // The first picture comes without any damage.
  const Picture first = capture.waitForPictures(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 1920);
  EXPECT_GE(lumaPSNR(*first, testing_support::captureScreen(display.name())), 45.0);
  EXPECT_TRUE(capture.notes().empty()) << capture.notes();
  for (const auto& [mode, removed] : ownSharedSegments()) {
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(removed) << "segments go once detached";
  }

  // Still: the comparison grabs find nothing new.
  std::this_thread::sleep_for(1500ms);
  const std::size_t still = capture.count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(capture.count(), still);

  // Long enough that a busy two-core machine still draws a few dozen moves.
  Clients::move(display.name(), 2s);
  EXPECT_TRUE(capture.waitForPictures(still + 10)) << "a moving window is captured";
  capture.stop();
  EXPECT_TRUE(ownSharedSegments().empty());
}

TEST(DisplayCapture, WithoutSharedMemoryCaptureReadsThroughTheConnection) {
  if (!haveX()) GTEST_SKIP() << "no Xvfb";
  XvfbDisplay display("1280x720x24", {"-extension", "MIT-SHM"});
  Clients clients(display.name());
  Capture capture(display.name());
  capture.start();
  const Picture first = capture.waitForPictures(1);
  ASSERT_TRUE(first);
  EXPECT_GE(lumaPSNR(*first, testing_support::captureScreen(display.name())), 45.0);
  EXPECT_NE(capture.notes().find("without shared memory"), std::string::npos) << capture.notes();
  // A picture of another size after configure, at once.
  capture.configure(rfb::VideoStreamOptions(rfb::VideoStreamOptions::Resolution::hd,
                                            rfb::VideoStreamOptions::FrameRate::fps30));
  const Picture scaled = capture.waitForSize(1280, 720, 2s);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width(), 1280);
}

TEST(DisplayCapture, KeepsTheDisplayAwakeOnlyWhileCapturing) {
  if (!haveX() || !testing_support::haveProgram("xset")) GTEST_SKIP() << "no Xvfb or xset";
  XvfbDisplay display("640x480x24");
  // Xvfb returns to its defaults when its last client leaves; this one stays.
  auto keeper = platform::x11::XcbConnection::open(display.name());
  ASSERT_EQ(testing_support::runCommand({"xset", "-display", display.name(), "s", "1", "0"}), 0);
  {
    Capture capture(display.name());
    capture.start();
    std::this_thread::sleep_for(2500ms);
    EXPECT_NE(screenSaverState(display.name()), XCB_SCREENSAVER_STATE_ON);
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(screenSaverState(display.name()), XCB_SCREENSAVER_STATE_ON);
}

TEST(DisplayCapture, AnXServerThatGoesAwayEndsCaptureWithAClearError) {
  if (!haveX()) GTEST_SKIP() << "no Xvfb";
  XvfbDisplay display("640x480x24");
  Capture capture(display.name());
  capture.start();
  ASSERT_TRUE(capture.waitForPictures(1));
  display.stop();
  EXPECT_EQ(capture.waitForFailure(5s), "The X display " + display.name() + " closed the connection");
}

// A display of 1280x720 that changes size (xrandr), in an Xephyr window on an Xvfb.
class ResizableDisplay {
 public:
  static bool available() {
    return testing_support::XephyrDisplay::available() && testing_support::haveProgram("xrandr");
  }
  const std::string& name() const { return display_.name(); }
  bool resize(int width, int height) const {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    return testing_support::runCommand({"xrandr", "-display", name(), "-s", size}) == 0;
  }

 private:
  XvfbDisplay host_{"1400x900x24"};
  testing_support::XephyrDisplay display_{host_.name(), "1280x720"};
};

// An X server that takes connections and never answers, as a hung one does: a listening
// socket that accepts nothing, on the X port of a display number that was free.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int number = 90; number < 190 && fd_ < 0; ++number) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
        fd_ = fd;
        name_ = "127.0.0.1:" + std::to_string(number);
      } else {
        ::close(fd);
      }
    }
    if (fd_ < 0) throw std::runtime_error("no free X port on loopback");
  }
  ~SilentDisplay() { close(); }
  const std::string& name() const { return name_; }
  // Resets every connection that waits for an answer.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

TEST(DisplayCapture, AnXServerThatNeverAnswersHoldsNoThreadOfTheCaller) {
  SilentDisplay display;
  platform::IoPool pool{1};
  const platform::Strand strand = pool.makeStrand();
  auto capturer = server::DisplayCapturer::make(std::make_shared<server::X11CaptureLayer>(display.name()), pool.context());
  auto starting = boost::asio::co_spawn(
      strand, capturer->start([](Picture) {}, [](std::exception_ptr) {}), boost::asio::use_future);
  // The caller's executor goes on with its other work while the display keeps silent.
  auto other = boost::asio::co_spawn(strand, []() -> boost::asio::awaitable<void> { co_return; }, boost::asio::use_future);
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  display.close();
  ASSERT_EQ(starting.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(starting.get(), platform::x11::XcbError);
  testing_support::runAwaitable(strand, capturer->stop());
}

TEST(DisplayCapture, ASizeChangeRestartsCaptureAtTheNewSize) {
  if (!ResizableDisplay::available()) GTEST_SKIP() << "no Xephyr or xrandr";
  ResizableDisplay display;
  Capture capture(display.name());
  EXPECT_EQ(capture.start(), (server::PixelSize{1280, 720}));
  ASSERT_TRUE(capture.waitForPictures(1));
  ASSERT_TRUE(display.resize(1024, 768));
  const Picture resized = capture.waitForSize(1024, 768, 2s);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width(), 1024);
  EXPECT_EQ(resized->height(), 768);
  EXPECT_EQ(capture.capturer().displayBounds().width, 1024);
}

TEST(DisplayCapture, AGrabThatAShrinkMadeImpossibleWaitsForTheRestart) {
  if (!ResizableDisplay::available()) GTEST_SKIP() << "no Xephyr or xrandr";
  ResizableDisplay display;
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;
  std::string failure;
  platform::x11::CaptureCallbacks callbacks;
  callbacks.settingsFor = [](const platform::x11::PixelRect& bounds) {
    platform::x11::CaptureSettings settings;
    settings.width = bounds.width;
    settings.height = bounds.height;
    return settings;
  };
  callbacks.onPicture = [](Picture) {};
  callbacks.onStopped = [&](std::exception_ptr error) {
    std::lock_guard lock(mutex);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  callbacks.onDisplayChanged = [&] {
    std::lock_guard lock(mutex);
    ++changes;
    changed.notify_all();
  };
  auto capture = platform::x11::ScreenCapture::start(display.name(), std::move(callbacks));
  ASSERT_TRUE(display.resize(1024, 768));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return changes > 0; }));
  }
  // Settings are taken at the top of the capture loop and force a grab of the old rectangle
  // after them: once the second is taken, that grab has been tried.
  const platform::x11::CaptureSettings same{1280, 720};
  EXPECT_NO_THROW(capture->update(same));
  EXPECT_NO_THROW(capture->update(same));
  capture->stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(changes, 1);
}

// The screen-server tool on a display, with the system's own client reading it.
class DisplayClient {
 public:
  explicit DisplayClient(const std::string& display)
      : served_({"--source", "display", "--display", display}),
        stream_(std::make_shared<RecordingStream>(connect())),
        session_(std::make_shared<rfb::RFBSession>(stream_, std::make_shared<rfb::Framebuffer>(0, 0),
                                                   rfb::RFBPictureQuality::standard, slot_, false,
                                                   rfb::VideoStreamOptions{}, pool_.context())) {
    session_->start(rfb::RFBCredentials({}, {}, true, std::nullopt));
  }
  ~DisplayClient() { session_->stop(); }

  // Reads events until none comes for `quiet`; false on a failure.
  bool readUntilQuiet(std::chrono::milliseconds quiet, std::string& failure) {
    while (auto event = session_->events().waitNext(quiet)) {
      if (event->is<rfb::RFBEvent::Failed>()) {
        failure = rfb::describe(*event);
        return false;
      }
    }
    return true;
  }
  // Reads events until the first picture was shown; false on a failure or once the session
  // has been quiet for `quiet`.
  bool waitForPicture(std::chrono::milliseconds quiet, std::string& failure) {
    return readUntil([](const rfb::RFBEvent& event) { return event.is<rfb::RFBEvent::Updated>(); }, quiet, failure,
                     "no picture");
  }
  // Reads events until a picture of `width` × `height` was shown after the client took that
  // size from a DesktopSize; false on a failure or once the session has been quiet for `quiet`.
  bool waitForSize(int width, int height, std::chrono::milliseconds quiet, std::string& failure) {
    bool resized = false;
    auto shown = [&](const rfb::RFBEvent& event) {
      if (const auto* size = event.as<rfb::RFBEvent::Resized>()) resized = size->width == width && size->height == height;
      const auto* updated = event.as<rfb::RFBEvent::Updated>();
      return resized && updated && updated->width == width && updated->height == height;
    };
    return readUntil(shown, quiet, failure, "no picture of " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::vector<const Rectangle*> pictures(const std::vector<std::vector<Rectangle>>& updates) const {
    std::vector<const Rectangle*> found;
    for (const auto& update : updates)
      for (const auto& rectangle : update)
        if (rectangle.encoding == rfb::RFBEncoding::zezudazudoH264) found.push_back(&rectangle);
    return found;
  }

  ServedScreen& served() { return served_; }
  RecordingStream& stream() { return *stream_; }
  rfb::RFBSession& session() { return *session_; }
  rfb::VideoFrameSlot& slot() { return *slot_; }

 private:
  template <typename Wanted>
  bool readUntil(Wanted wanted, std::chrono::milliseconds quiet, std::string& failure, const std::string& missing) {
    while (auto event = session_->events().waitNext(quiet)) {
      if (event->is<rfb::RFBEvent::Failed>()) {
        failure = rfb::describe(*event);
        return false;
      }
      if (wanted(*event)) return true;
    }
    failure = missing;
    return false;
  }

  std::shared_ptr<rfb::ByteStream> connect() {
    auto connecting = rfb::TCPByteStream::connect(pool_.makeStrand(), "127.0.0.1", served_.port());
    return boost::asio::co_spawn(pool_.context(), std::move(connecting), boost::asio::use_future).get();
  }

  platform::IoPool pool_{2};
  testing_support::ServedScreen served_;
  std::shared_ptr<RecordingStream> stream_;
  std::shared_ptr<rfb::VideoFrameSlot> slot_ = std::make_shared<rfb::VideoFrameSlot>();
  std::shared_ptr<rfb::RFBSession> session_;
};

TEST(ServedDisplay, ADesktopStreamsAsSoundH264AndAStillScreenConvergesAndThenCostsNothing) {
  if (!haveX()) GTEST_SKIP() << "no Xvfb";
  XvfbDisplay display("1920x1080x24");
  Clients clients(display.name());
  DisplayClient served(display.name());
  std::string failure;
  Clients::move(display.name(), 1500ms);
  // The refinements of the still screen come within a second of the last change.
  ASSERT_TRUE(served.readUntilQuiet(1500ms, failure)) << failure;
  const auto latest = served.slot().latest();
  ASSERT_TRUE(latest);
  const RgbPicture screen = testing_support::captureScreen(display.name());
  const double psnr = lumaPSNR(*latest->frame, screen);
  EXPECT_GE(psnr, 35.0);
  RecordProperty("psnr", std::to_string(psnr));

  const std::size_t sent = served.pictures(updatesOf(served.stream().received())).size();
  std::this_thread::sleep_for(10s);
  const auto updates = updatesOf(served.stream().received());
  const auto pictures = served.pictures(updates);
  EXPECT_EQ(pictures.size(), sent) << "a still screen encodes nothing more";
  ASSERT_GE(pictures.size(), 5u);
  for (const auto* picture : pictures) {
    EXPECT_EQ(picture->width, 1920);
    EXPECT_EQ(picture->height, 1080);
  }

  const auto file = served.served().directory().file("display.h264");
  writeAnnexB(file, pictures);
  EXPECT_EQ(decoderComplaints(file), "");
  EXPECT_EQ(probedStream(file), "h264,1920,1080,0\n");
  const auto frames = output({"ffprobe", "-v", "error", "-show_entries", "frame=pict_type", "-of", "csv=p=0", file},
                             file + ".frames");
  EXPECT_EQ(frames.second.find('B'), std::string::npos) << frames.second;
}

// Each size change the client saw: the DesktopSize, and the picture after it (width 0 when
// none came yet).
struct SizeChange {
  int width = 0, height = 0;
  int pictureWidth = 0, pictureHeight = 0;
  bool keyframe = false;
};

std::vector<SizeChange> sizeChangesOf(const std::vector<std::vector<Rectangle>>& updates) {
  std::vector<SizeChange> changes;
  bool awaitingPicture = false;
  for (const auto& update : updates) {
    for (const auto& rectangle : update) {
      if (rectangle.encoding == rfb::RFBEncoding::desktopSize) {
        changes.push_back({rectangle.width, rectangle.height});
        awaitingPicture = true;
      } else if (rectangle.encoding == rfb::RFBEncoding::zezudazudoH264 && awaitingPicture) {
        changes.back().pictureWidth = rectangle.width;
        changes.back().pictureHeight = rectangle.height;
        changes.back().keyframe = rectangle.keyframe;
        awaitingPicture = false;
      }
    }
  }
  return changes;
}

TEST(ServedDisplay, ASizeChangeReachesTheClientWithinASecond) {
  if (!ResizableDisplay::available()) GTEST_SKIP() << "no Xephyr or xrandr";
  ResizableDisplay display;
  DisplayClient served(display.name());
  std::string failure;
  ASSERT_TRUE(served.readUntilQuiet(1000ms, failure)) << failure;
  ASSERT_TRUE(display.resize(1024, 768));
  const auto changed = std::chrono::steady_clock::now();

  // DesktopSize of the new size, then a keyframe of it.
  auto resizedAndKeyframe = [&] {
    const auto changes = sizeChangesOf(updatesOf(served.stream().received()));
    return std::any_of(changes.begin(), changes.end(), [](const SizeChange& change) {
      return change.width == 1024 && change.height == 768 && change.pictureWidth == 1024 &&
             change.pictureHeight == 768 && change.keyframe;
    });
  };
  while (!resizedAndKeyframe() && std::chrono::steady_clock::now() - changed < 3s) std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::steady_clock::now() - changed;
  ASSERT_TRUE(resizedAndKeyframe());
  EXPECT_LT(took, 1s);
  RecordProperty("resize_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // The client's far corner lands on the new display's.
  served.session().sendPointer(1023, 767, 0, false);
  EXPECT_TRUE(served.served().waitForLog("pointer 1023,767")) << served.served().log();
}

TEST(ServedDisplay, ShrinksAndGrowthsOfAMovingDisplayNeverEndTheSession) {
  if (!ResizableDisplay::available()) GTEST_SKIP() << "no Xephyr or xrandr";
  ResizableDisplay display;
  DisplayClient served(display.name());
  std::string failure;
  ASSERT_TRUE(served.waitForPicture(20s, failure)) << failure;
  // The screen changes all the while the size does, so a grab is due whenever it changes.
  MovingWindow moving(display.name());

  // Every other change shrinks a side, so the grab of the old rectangle falls outside.
  const std::vector<std::pair<int, int>> shrinks{{800, 600}, {640, 480}, {1024, 768}};
  const std::vector<std::pair<int, int>> growths{{1152, 864}, {1280, 720}};
  auto resize = [&](std::pair<int, int> size) {
    ASSERT_TRUE(display.resize(size.first, size.second)) << size.first << "x" << size.second;
  };
  // The client may be many pictures behind: on a busy machine each costs the sanitizer
  // build's client tens of milliseconds, and the flow window holds dozens of this screen's
  // small ones. So a change is waited for while the client still takes pictures in, with the
  // screen still meanwhile: a change the server lost then leaves the client quiet, not busy
  // with pictures of the old size.
  auto arrived = [&](std::pair<int, int> size) {
    moving.hold();
    return served.waitForSize(size.first, size.second, 20s, failure);
  };
  for (int step = 0; step < 20; ++step) {
    const auto size = step % 2 == 0 ? shrinks[(step / 2) % shrinks.size()] : growths[(step / 2) % growths.size()];
    ASSERT_TRUE(moving.resume()) << moving.stop();
    resize(size);
    ASSERT_TRUE(arrived(size)) << "step " << step << ": " << size.first << "x" << size.second << ": " << failure
                               << "\n" << served.served().log();
  }
  // Changes faster than a restart: they collapse, and the last one arrives.
  ASSERT_TRUE(moving.resume()) << moving.stop();
  for (const auto& size : {shrinks[0], growths[0], shrinks[1], growths[1], shrinks[2]}) resize(size);
  ASSERT_TRUE(arrived(shrinks[2])) << failure << "\n" << served.served().log();

  for (const SizeChange& change : sizeChangesOf(updatesOf(served.stream().received()))) {
    SCOPED_TRACE(std::to_string(change.width) + "x" + std::to_string(change.height));
    EXPECT_EQ(change.pictureWidth, change.width);
    EXPECT_EQ(change.pictureHeight, change.height);
    EXPECT_TRUE(change.keyframe);
  }
  EXPECT_EQ(served.served().log().find("failed"), std::string::npos) << served.served().log();
  while (auto event = served.session().events().waitNext(0ms))
    EXPECT_FALSE(event->is<rfb::RFBEvent::Failed>()) << rfb::describe(*event);
  EXPECT_EQ(moving.stop(), "");
}

TEST(ServedDisplay, AnXServerThatGoesAwayEndsTheSessionWithAClearError) {
  if (!haveX()) GTEST_SKIP() << "no Xvfb";
  XvfbDisplay display("800x600x24");
  DisplayClient served(display.name());
  std::string failure;
  // The session must be serving before its display goes: a quiet moment on a busy machine
  // can come before the session has opened the display at all.
  ASSERT_TRUE(served.waitForPicture(20s, failure)) << failure;
  display.stop();
  EXPECT_TRUE(served.served().waitForLog("session 1 failed: The X display " + display.name() + " closed the connection"))
      << served.served().log();
  // The tool goes on serving; its session left nothing behind.
  EXPECT_EQ(served.served().stop(), 0) << served.served().log();
}

}  // namespace
