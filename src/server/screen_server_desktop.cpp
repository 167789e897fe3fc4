// What the desktop watcher reports: cursor images, local pointer moves and clipboard text,
// each written outside the flow window. Only the newest notice of each kind waits while
// one is being written, so a client that reads slowly, or not at all, gets the current
// state when it catches up and costs no memory meanwhile.

#include <cmath>

#include "server/screen_server.h"
#include "server/server_messages.h"

namespace server {

namespace asio = boost::asio;

void ScreenServer::cursorChanged(rfb::RFBCursor cursor) {
  if (ending_) return;
  // Kept while the client takes no cursor, for a later SetEncodings to send.
  cursor_ = std::move(cursor);
  if (!sendsCursor_) return;
  if (auto rectangle = cursorRectangle(*cursor_)) notify(Notice::cursor, std::move(*rectangle), true);
}

std::optional<platform::Bytes> ScreenServer::pointerRectangle(rfb::VectorF point) const {
  const rfb::RectF bounds = source_->displayBounds();
  if (!sendsPointer_ || size_.width <= 0 || size_.height <= 0 || !(bounds.width > 0) || !(bounds.height > 0))
    return std::nullopt;
  const double x = std::round((point.x - bounds.minX()) * size_.width / bounds.width);
  const double y = std::round((point.y - bounds.minY()) * size_.height / bounds.height);
  // A pointer outside the picture is not reported.
  if (!(x >= 0 && x < size_.width && y >= 0 && y < size_.height)) return std::nullopt;
  return ServerMessages::pointerPosition(static_cast<int>(x), static_cast<int>(y));
}

void ScreenServer::pointerMoved(rfb::VectorF point) {
  if (ending_) return;
  if (auto rectangle = pointerRectangle(point)) notify(Notice::pointer, std::move(*rectangle), true);
}

void ScreenServer::clipboardChanged(std::string text) {
  if (ending_) return;
  // The system's client refuses a text of the limit or more, and ends its session on one.
  if (text.size() >= kClipboardLimit) return;
  notify(Notice::clipboard, ServerMessages::cutText(text), false);
}

void ScreenServer::notify(Notice kind, platform::Bytes message, bool isUpdate) {
  auto& slot = notices_[static_cast<std::size_t>(kind)];
  if (slot.writing) {
    slot.waiting = std::move(message);
    slot.waitingIsUpdate = isUpdate;
    return;
  }
  slot.writing = true;
  spawn(writeNotices(kind, std::move(message), isUpdate));
}

asio::awaitable<void> ScreenServer::writeNotices(Notice kind, platform::Bytes message, bool isUpdate) {
  auto& slot = notices_[static_cast<std::size_t>(kind)];
  for (;;) {
    try {
      if (isUpdate) {
        co_await sendUpdate(std::move(message));
      } else {
        co_await send(std::move(message));
      }
    } catch (...) {
      // The watcher's writes are not the session's failure; a broken stream ends it anyway.
    }
    if (!slot.waiting || ending_) break;
    message = std::move(*slot.waiting);
    isUpdate = slot.waitingIsUpdate;
    slot.waiting.reset();
  }
  slot.writing = false;
  slot.waiting.reset();
}

}  // namespace server
