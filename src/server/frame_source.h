#pragma once

// What the screen server needs of display capture. A source delivers pictures of one
// display from a thread of its own; the server only keeps references to them, reads their
// size and hands them to the encoder. The server calls start() once, when the client has
// done its part of the handshake, and stop() once when the session ends, whether start()
// came, failed or not.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>

#include "platform/video/nv12_picture.h"
#include "rfb/geometry.h"
#include "rfb/video_stream_options.h"

namespace server {

// A size in pixels.
struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

class FrameSource {
 public:
  // Both callable from any thread: every captured picture, and an error when capture stops
  // by itself.
  using OnFrame = std::function<void(platform::video::Picture)>;
  using OnFailure = std::function<void(std::exception_ptr)>;

  virtual ~FrameSource() = default;

  // The captured display in global desktop coordinates (display points; on X11 points are
  // pixels). Read at every coordinate conversion, so it follows display changes.
  virtual rfb::RectF displayBounds() const = 0;
  // Starts capture; returns the size of the pictures that will follow. May throw.
  virtual boost::asio::awaitable<PixelSize> start(OnFrame onFrame, OnFailure onFailure) = 0;
  // Stops capture and releases what start() took. Never throws.
  virtual boost::asio::awaitable<void> stop() = 0;
};

// A source that can change its resolution and frame rate while it runs; the server tests
// for it at run time.
class ConfigurableFrameSource : public FrameSource {
 public:
  // Applies the options to the running capture; pictures of the new size follow. May throw.
  virtual boost::asio::awaitable<void> configure(rfb::VideoStreamOptions options) = 0;
};

}  // namespace server
