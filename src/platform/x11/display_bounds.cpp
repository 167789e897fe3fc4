/*
 * Finds the rectangle to treat as the display by collecting candidates from RandR and passing them
 * to a choice that needs no server. A failed query gives no candidate instead of an error, so the
 * result falls back towards the whole screen.
 */
#include "platform/x11/display_bounds.h"

#include <xcb/randr.h>

#include <vector>

namespace platform::x11 {

// With a primary of 0×0 and monitors of 0×0 and 1920×1080, the second monitor is returned.
PixelRect chooseDisplayBounds(std::optional<PixelRect> primary, std::span<const PixelRect> monitors,
                              PixelRect screen) {
  if (primary && !primary->empty()) return *primary;
  for (const PixelRect& monitor : monitors)
    if (!monitor.empty()) return monitor;
  return screen;
}

namespace {

// Follows the primary output to its CRTC, which holds the position and size; an output without a
// CRTC is off.
std::optional<PixelRect> primaryCrtc(xcb_connection_t* c, xcb_window_t root) {
  auto primary = takeReply(c, xcb_randr_get_output_primary_reply, xcb_randr_get_output_primary(c, root));
  if (!primary || primary->output == XCB_NONE) return std::nullopt;
  auto output = takeReply(c, xcb_randr_get_output_info_reply,
                          xcb_randr_get_output_info(c, primary->output, XCB_CURRENT_TIME));
  if (!output || output->crtc == XCB_NONE) return std::nullopt;
  auto crtc = takeReply(c, xcb_randr_get_crtc_info_reply, xcb_randr_get_crtc_info(c, output->crtc, XCB_CURRENT_TIME));
  if (!crtc) return std::nullopt;
  return PixelRect{crtc->x, crtc->y, crtc->width, crtc->height};
}

std::vector<PixelRect> monitors(xcb_connection_t* c, xcb_window_t root) {
  std::vector<PixelRect> result;
  // The last argument asks for active monitors only.
  auto reply = takeReply(c, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, root, 1));
  if (!reply) return result;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it))
    result.push_back(PixelRect{it.data->x, it.data->y, it.data->width, it.data->height});
  return result;
}

}  // namespace

PixelRect readDisplayBounds(const XcbConnection& connection) {
  const PixelRect screen{0, 0, connection.screen()->width_in_pixels, connection.screen()->height_in_pixels};
  if (!connection.hasExtension(&xcb_randr_id)) return screen;
  xcb_connection_t* c = connection.get();
  // The server answers a client by the RandR version it announced, so announce first.
  auto version = takeReply(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
  // Primary outputs came with RandR 1.3 and monitors with 1.5, so 1.3 and 1.4 are asked for the
  // primary alone.
  if (!version || (version->major_version == 1 && version->minor_version < 3)) return screen;
  std::vector<PixelRect> found;
  if (version->major_version > 1 || version->minor_version >= 5) found = monitors(c, connection.root());
  return chooseDisplayBounds(primaryCrtc(c, connection.root()), found, screen);
}

PixelRect readRootRect(const XcbConnection& connection) {
  xcb_connection_t* c = connection.get();
  auto geometry = takeReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, connection.root()));
  if (!geometry) return {};
  // The origin is fixed at 0, 0 because the result is in root coordinates.
  return PixelRect{0, 0, geometry->width, geometry->height};
}

}  // namespace platform::x11
