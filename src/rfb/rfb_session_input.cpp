// The client session's input operations. They never wait and never fail: a message that
// cannot be sent is dropped.

#include <algorithm>

#include "rfb/framebuffer.h"
#include "rfb/keysym.h"
#include "rfb/outbound.h"
#include "rfb/rfb_messages.h"
#include "rfb/rfb_session.h"

namespace rfb {

// Both flags are read under one lock, so the answer reflects a single moment.
bool RFBSession::inputOpen() const {
  std::lock_guard guard(stateLock_);
  return acceptsInput_ && !userStopped_;
}

// The common exit of the send operations here. The check is made once per message, so a sequence
// built into one message is taken or dropped whole.
void RFBSession::submitInput(platform::Bytes message) {
  if (!inputOpen()) return;
  outbound_->submit(Outbound::Pending{std::move(message), {}});
}

std::pair<int, int> RFBSession::clampToFramebuffer(int x, int y) const {
  const auto width = framebuffer_->width();
  const auto height = framebuffer_->height();
  const auto clamp = [](std::ptrdiff_t value, std::ptrdiff_t extent) {
    // The upper bound is kept at 0 or more because std::clamp needs ordered bounds; an empty
    // framebuffer therefore maps every position to 0.
    const auto inside = std::clamp<std::ptrdiff_t>(value, 0, std::max<std::ptrdiff_t>(extent - 1, 0));
    // Callers narrow the result to 16 bits, and the cap keeps that from wrapping. On a 1920-wide
    // framebuffer, 2500 becomes 1919 and -5 becomes 0.
    return static_cast<int>(std::min<std::ptrdiff_t>(inside, 65535));
  };
  return {clamp(x, width), clamp(y, height)};
}

// With release set, a second event at the same position carries button mask 0, which lifts every
// button and not only those in buttons.
void RFBSession::sendPointer(int x, int y, std::uint8_t buttons, bool release) {
  const auto [px, py] = clampToFramebuffer(x, y);
  auto message = RFBMessages::pointerEvent(static_cast<std::uint16_t>(px), static_cast<std::uint16_t>(py), buttons);
  // Press and release leave in one write.
  if (release)
    platform::append(message, RFBMessages::pointerEvent(static_cast<std::uint16_t>(px), static_cast<std::uint16_t>(py), 0));
  submitInput(std::move(message));
}

// Only the position is clamped; dx and dy go out as given.
void RFBSession::sendPixelScroll(int x, int y, int dx, int dy, RFBScrollPhase phase) {
  if (!supportsPixelScroll()) return;
  const auto [px, py] = clampToFramebuffer(x, y);
  submitInput(RFBMessages::pixelScroll(static_cast<std::uint16_t>(px), static_cast<std::uint16_t>(py), dx, dy, phase));
}

void RFBSession::sendKey(bool down, std::uint32_t keysym) { submitInput(RFBMessages::keyEvent(down, keysym)); }

// The order matters: the keys in releasing go up first so they do not modify the shortcut, Command
// encloses the key's press and release, and the keys in restoring go down again last. One message
// keeps other input from landing in between.
void RFBSession::sendCommandShortcut(std::uint32_t keysym, std::span<const std::uint32_t> releasing,
                                     std::span<const std::uint32_t> restoring) {
  platform::Bytes message;
  for (const auto key : releasing) platform::append(message, RFBMessages::keyEvent(false, key));
  platform::append(message, RFBMessages::keyEvent(true, Keysym::command));
  platform::append(message, RFBMessages::keyEvent(true, keysym));
  platform::append(message, RFBMessages::keyEvent(false, keysym));
  platform::append(message, RFBMessages::keyEvent(false, Keysym::command));
  for (const auto key : restoring) platform::append(message, RFBMessages::keyEvent(true, key));
  submitInput(std::move(message));
}

void RFBSession::sendText(std::string_view text) {
  auto message = RFBMessages::textKeyEvents(text);
  // Text that yields no key events queues nothing, rather than an empty message.
  if (message.empty()) return;
  submitInput(std::move(message));
}

void RFBSession::sendClipboard(std::string_view text) { submitInput(RFBMessages::clientCutText(text)); }

}  // namespace rfb
