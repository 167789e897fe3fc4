#pragma once

// Where the screen server sends the client's input. Always called on the server's strand;
// points and distances are display points in global desktop coordinates.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "rfb/geometry.h"
#include "rfb/scroll_phase.h"

namespace server {

class InputSink {
 public:
  virtual ~InputSink() = default;

  // `buttons` is the RFB button mask.
  virtual void pointer(rfb::VectorF at, std::uint8_t buttons) = 0;
  virtual void scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) = 0;
  // `keysym` is an X11 keysym; `down` is true when the key goes down.
  virtual void key(std::uint32_t keysym, bool down) = 0;
  // UTF-8 text for the local clipboard.
  virtual void setClipboard(std::string text) = 0;

  // False while the sink holds as much input as it takes ahead of the desktop. The server
  // asks after each input message and then awaits ready(), so that a client sending faster
  // than the desktop takes its input is not read until the desktop has caught up, and no
  // thread waits meanwhile. A sink that takes input as fast as it comes always has room.
  virtual bool hasRoom() { return true; }
  // Completes once the sink has room again, or once the desktop has been stopped (the
  // session's end). Never throws.
  virtual boost::asio::awaitable<void> ready() { co_return; }
};

}  // namespace server
