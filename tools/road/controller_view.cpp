#include "road/controller_view.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <string>

#include "platform/io_pool.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_session.h"
#include "rfb/video_frame_slot.h"
#include "rfb_snapshot/png_image.h"
#include "road/console.h"
#include "road/controller_steps.h"
#include "road/home_files.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/signaling/tunnel_service.h"

namespace road {
namespace {

using Clock = std::chrono::steady_clock;

snapshot::RgbImage rgbOf(const platform::video::BgraImage& image) {
  snapshot::RgbImage rgb{image.width(), image.height(), {}};
  rgb.rgb.reserve(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) * 3);
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* row = image.row(y);
    for (int x = 0; x < image.width(); ++x) {
      rgb.rgb.push_back(row[4 * x + 2]);
      rgb.rgb.push_back(row[4 * x + 1]);
      rgb.rgb.push_back(row[4 * x]);
    }
  }
  return rgb;
}

// Whether a whole picture has come: in high performance mode a decoded video picture, in
// standard mode an update (the session's first request asks for the whole screen).
class PictureWatch {
 public:
  explicit PictureWatch(const rfb::VideoFrameSlot* slot) : slot_(slot) {}
  void note(const rfb::RFBEvent& event) {
    if (event.as<rfb::RFBEvent::Updated>()) updated_ = true;
  }
  bool arrived() const { return slot_ ? slot_->latest().has_value() : updated_; }

 private:
  const rfb::VideoFrameSlot* slot_;
  bool updated_ = false;
};

// How a wait on the session's events ended.
struct Watched {
  // The failure's text, or none.
  std::optional<std::string> failure;
  // Pictures came, but the screen never stayed still for `quiet` before the time-out: a
  // clock or a counter on it changes it every second.
  bool moving = false;
};

// Reads the session's events until a picture has come and then none for `quiet` (the
// still screen's refinements have arrived by then), or, with `until` given, until then.
Watched watch(rfb::RFBSession& session, PictureWatch& picture, std::chrono::milliseconds quiet,
              Clock::time_point deadline, std::optional<Clock::time_point> until = {}) {
  for (;;) {
    const auto now = Clock::now();
    if (until && now >= *until) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      if (picture.arrived()) return {std::nullopt, true};
      return {std::string("no picture before the time-out")};
    }
    auto wait = std::min(quiet, left);
    if (until) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*until - now) + std::chrono::milliseconds(1));
    const auto event = session.events().waitNext(wait);
    if (!event) {
      if (session.events().ended()) return {std::string("the session ended")};
      if (!until && picture.arrived() && left > quiet) return {};
      continue;
    }
    picture.note(*event);
    if (const auto* ready = event->as<rfb::RFBEvent::Ready>()) {
      say("Ready " + std::to_string(ready->width) + "x" + std::to_string(ready->height) + " \"" + ready->name + "\"");
    } else if (const auto* clipboard = event->as<rfb::RFBEvent::Clipboard>()) {
      say("CLIPBOARD " + clipboard->text);
    } else if (const auto* failed = event->as<rfb::RFBEvent::Failed>()) {
      return {failed->error.description()};
    }
  }
}

// Waits up to `timeout` for the screen to stay still; one that never does still gives its
// newest picture, and says so.
std::optional<std::string> settle(rfb::RFBSession& session, PictureWatch& picture, std::chrono::milliseconds quiet,
                                  std::chrono::milliseconds timeout) {
  const Watched watched = watch(session, picture, quiet, Clock::now() + timeout);
  if (watched.moving) {
    say("NOT STILL: the screen changed at least every " + std::to_string(quiet.count()) + " ms until the time-out; " +
        "its newest picture is kept");
  }
  return watched.failure;
}

std::optional<std::pair<int, int>> pointOf(const std::string& text) {
  int x = 0;
  int y = 0;
  char comma = 0;
  std::istringstream in(text);
  if (!(in >> x >> comma >> y) || comma != ',' || !in.eof()) return std::nullopt;
  return std::pair{x, y};
}

// The picture the controller holds now: the video picture, or the framebuffer.
snapshot::RgbImage pictureOf(const rfb::RFBSession& session, const rfb::VideoFrameSlot* slot) {
  if (slot) return rgbOf(*slot->latest()->frame);
  const auto picture = session.framebuffer()->snapshot();
  return snapshot::fromBgra(static_cast<int>(picture.width), static_cast<int>(picture.height), picture.bgra);
}

// Sends the input the options ask for; says what it sent.
void operate(rfb::RFBSession& session, const ViewOptions& options, std::pair<int, int> point) {
  if (options.pointer) {
    session.sendPointer(point.first, point.second, 0, false);
    say("SENT POINTER " + std::to_string(point.first) + "," + std::to_string(point.second));
  }
  if (options.text) {
    session.sendText(*options.text);
    say("SENT TEXT " + *options.text);
  }
  if (options.clipboard) {
    session.sendClipboard(*options.clipboard);
    say("SENT CLIPBOARD " + *options.clipboard);
  }
}

}  // namespace

int view(const ViewOptions& options) {
  std::pair<int, int> point;
  if (options.pointer) {
    const auto parsed = pointOf(*options.pointer);
    if (!parsed) {
      say("--pointer needs X,Y: " + *options.pointer);
      return 2;
    }
    point = *parsed;
  }
  const std::filesystem::path home = options.home;
  const auto url = platform::Url::parse(options.signal);
  const auto identity = loadOrCreateIdentity(home / "identity");
  const auto mac = nlohmann::json::parse(readFile(home / "mac.json")).get<tunnel::PairedDevice>();
  const bool highPerformance = options.service == tunnel::TunnelService::capture;

  say("Connecting to " + mac.name + (highPerformance ? " in high performance mode" : " in standard mode"));
  auto connection = connectForScreen(mac, *url, identity, options.service, options.approvalTimeout);

  auto slot = highPerformance ? std::make_shared<rfb::VideoFrameSlot>() : nullptr;
  auto session = std::make_shared<rfb::RFBSession>(
      connection, std::make_shared<rfb::Framebuffer>(0, 0), rfb::RFBPictureQuality::standard, slot, false,
      highPerformance ? std::optional(rfb::VideoStreamOptions{}) : std::nullopt);
  session->start(rfb::RFBCredentials({}, {}, true, std::nullopt));
  const auto quiet = std::chrono::milliseconds(static_cast<long>(options.quiet * 1000));
  // Counted from the connection, not from the start: the user's approval has its own time.
  const auto timeout = std::chrono::milliseconds(static_cast<long>(options.timeout * 1000));
  PictureWatch picture(slot.get());
  auto failure = settle(*session, picture, quiet, timeout);
  if (!failure) say("FIRST PICTURE");
  if (!failure && options.hold > 0) {
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(options.hold * 1000));
    failure = watch(*session, picture, quiet, until + quiet, until).failure;
  }
  if (!failure && (options.pointer || options.text || options.clipboard)) {
    operate(*session, options, point);
    // What the input changed on the screen comes as further pictures.
    failure = settle(*session, picture, quiet, timeout);
  }
  if (!failure) {
    try {
      const auto image = pictureOf(*session, slot.get());
      snapshot::writePng(options.output, image);
      say("PICTURE " + std::to_string(image.width) + "x" + std::to_string(image.height));
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (!failure && options.linger > 0) {
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(options.linger * 1000));
    failure = watch(*session, picture, quiet, until + quiet, until).failure;
  }
  session->stop();
  while (!session->events().ended()) session->events().waitNext(std::chrono::milliseconds(100));
  session.reset();
  connection->close();
  run(closed(connection));
  if (failure) say("VIEW FAILED: " + *failure);
  return failure ? 1 : 0;
}

}  // namespace road
