#include "platform/x11/pointer_state.h"

#include <xcb/xfixes.h>

#include <algorithm>

namespace platform::x11 {

namespace {

constexpr int kLargestCursor = 512;

std::optional<CursorImage> imageOf(const xcb_xfixes_get_cursor_image_reply_t& reply) {
  const int width = reply.width;
  const int height = reply.height;
  if (width < 1 || height < 1 || width > kLargestCursor || height > kLargestCursor) return std::nullopt;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(&reply);
  const int length = xcb_xfixes_get_cursor_image_cursor_image_length(&reply);
  if (length < width * height) return std::nullopt;
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hotspotX = std::clamp<int>(reply.xhot, 0, width - 1);
  image.hotspotY = std::clamp<int>(reply.yhot, 0, height - 1);
  image.pixels.assign(pixels, pixels + width * height);
  return image;
}

}  // namespace

PointerState::PointerState(XcbConnection& connection) : connection_(connection) {
  if (!connection_.hasExtension(&xcb_xfixes_id)) return;
  xcb_connection_t* c = connection_.get();
  // XFixes answers nothing before its version is asked.
  auto version = takeReply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 5, 0));
  haveCursorImages_ = version && version->major_version >= 2;
  if (!haveCursorImages_) return;
  cursorNotify_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
  // Asked before the first image is read, so that a change in between is not missed.
  xcb_xfixes_select_cursor_input(c, connection_.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_flush(c);
}

bool PointerState::handle(const xcb_generic_event_t* event) {
  if (!haveCursorImages_ || (event->response_type & 0x7F) != cursorNotify_) return false;
  cursorChanged_ = true;
  return true;
}

PointerReading PointerState::read() {
  xcb_connection_t* c = connection_.get();
  const bool wantCursor = haveCursorImages_ && cursorChanged_;
  // Cleared before the request goes out: a notification that comes after it is for a newer
  // cursor than the one the reply shows.
  cursorChanged_ = false;
  xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
  if (wantCursor) cursorCookie = xcb_xfixes_get_cursor_image(c);
  const auto pointerCookie = xcb_query_pointer(c, connection_.root());

  PointerReading reading;
  if (wantCursor) {
    if (auto reply = takeReply(c, xcb_xfixes_get_cursor_image_reply, cursorCookie)) reading.cursor = imageOf(*reply);
  }
  if (auto reply = takeReply(c, xcb_query_pointer_reply, pointerCookie); reply && reply->same_screen) {
    reading.position = PointerPosition{reply->root_x, reply->root_y};
  }
  return reading;
}

}  // namespace platform::x11
