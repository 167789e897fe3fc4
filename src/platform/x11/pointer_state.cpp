#include "platform/x11/pointer_state.h"

#include <xcb/xfixes.h>

#include <algorithm>

namespace platform::x11 {

namespace {
constexpr int kLargestCursor = 512;
}

PointerState::PointerState(XcbConnection& connection) : connection_(connection) {
  if (!connection_.hasExtension(&xcb_xfixes_id)) return;
  xcb_connection_t* c = connection_.get();
  // XFixes answers nothing before its version is asked.
  auto version = takeReply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 5, 0));
  haveCursorImages_ = version && version->major_version >= 2;
}

std::optional<CursorImage> PointerState::cursor() {
  if (!haveCursorImages_) return std::nullopt;
  xcb_connection_t* c = connection_.get();
  auto reply = takeReply(c, xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(c));
  if (!reply) return std::nullopt;
  const int width = reply->width;
  const int height = reply->height;
  if (width < 1 || height < 1 || width > kLargestCursor || height > kLargestCursor) return std::nullopt;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  if (length < width * height) return std::nullopt;
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hotspotX = std::clamp<int>(reply->xhot, 0, width - 1);
  image.hotspotY = std::clamp<int>(reply->yhot, 0, height - 1);
  image.pixels.assign(pixels, pixels + width * height);
  return image;
}

std::optional<PointerPosition> PointerState::position() {
  xcb_connection_t* c = connection_.get();
  auto reply = takeReply(c, xcb_query_pointer_reply, xcb_query_pointer(c, connection_.root()));
  if (!reply || !reply->same_screen) return std::nullopt;
  return PointerPosition{reply->root_x, reply->root_y};
}

}  // namespace platform::x11
