#include "road/controller_view.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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

// Reads the session's events until a picture has come and then none for `quiet`: the
// still screen's refinements have arrived by then. The failure's text, or none.
std::optional<std::string> watch(rfb::RFBSession& session, const rfb::VideoFrameSlot& slot,
                                 std::chrono::milliseconds quiet, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::string("no still picture before the time-out");
    const auto event = session.events().waitNext(std::min(quiet, left));
    if (!event) {
      if (session.events().ended()) return std::string("the session ended");
      if (slot.latest() && left > quiet) return std::nullopt;
      continue;
    }
    if (const auto* ready = event->as<rfb::RFBEvent::Ready>()) {
      say("Ready " + std::to_string(ready->width) + "x" + std::to_string(ready->height) + " \"" + ready->name + "\"");
    } else if (const auto* failed = event->as<rfb::RFBEvent::Failed>()) {
      return failed->error.description();
    }
  }
}

}  // namespace

int view(const ViewOptions& options) {
  const std::filesystem::path home = options.home;
  const auto url = platform::Url::parse(options.signal);
  const std::string& output = options.output;
  const auto identity = loadOrCreateIdentity(home / "identity");
  const auto mac = nlohmann::json::parse(readFile(home / "mac.json")).get<tunnel::PairedDevice>();
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(options.timeout * 1000));

  say("Connecting to " + mac.name);
  tunnel::TunnelDialer::ConnectRequest request{.to = mac,
                                               .signalingURL = *url,
                                               .identity = identity,
                                               .service = std::string(tunnel::TunnelService::capture),
                                               .approvalTimeout = 70,
                                               .timeout = 10,
                                               .log = say};
  auto connection = run(tunnel::TunnelDialer::connect(std::move(request)));
  say("Connected over " + connection->initialRoute());

  auto slot = std::make_shared<rfb::VideoFrameSlot>();
  auto session = std::make_shared<rfb::RFBSession>(connection, std::make_shared<rfb::Framebuffer>(0, 0),
                                                   rfb::RFBPictureQuality::standard, slot, false,
                                                   rfb::VideoStreamOptions{});
  session->start(rfb::RFBCredentials({}, {}, true, std::nullopt));
  const auto quiet = std::chrono::milliseconds(static_cast<long>(options.quiet * 1000));
  auto failure = watch(*session, *slot, quiet, deadline);
  if (!failure) {
    const auto latest = slot->latest();
    try {
      snapshot::writePng(output, rgbOf(*latest->frame));
      say("PICTURE " + std::to_string(latest->frame->width()) + "x" + std::to_string(latest->frame->height()));
    } catch (const std::exception& error) {
      failure = error.what();
    }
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
