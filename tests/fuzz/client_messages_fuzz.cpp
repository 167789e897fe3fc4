// The screen server reading whatever a client sends: after a fixed 3.8 handshake the input
// is the client's byte stream, delivered in pieces whose size the first byte chooses. The
// session must end with an error or at the stream's end, never crash, hang or take memory
// a message only announces.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/prepared_stream.h"
#include "server/screen_server.h"
#include "server/video_encoder_error.h"

namespace {

using fuzzing::PreparedStream;

// A display of 640 × 480 points at (100, 50) that never delivers a picture, so that only
// the client's messages are exercised.
class StillSource : public server::ConfigurableFrameSource {
 public:
  rfb::RectF displayBounds() const override { return {100, 50, 640, 480}; }
  boost::asio::awaitable<server::PixelSize> start(OnFrame, OnFailure) override { co_return server::PixelSize{640, 480}; }
  boost::asio::awaitable<void> stop() override { co_return; }
  boost::asio::awaitable<void> configure(rfb::VideoStreamOptions) override { co_return; }
};

class IgnoringSink : public server::InputSink {
 public:
  void pointer(rfb::VectorF, std::uint8_t) override {}
  void scroll(rfb::VectorF, rfb::VectorF, rfb::RFBScrollPhase) override {}
  void key(std::uint32_t, bool) override {}
  void setClipboard(std::string) override {}
};

std::shared_ptr<server::PictureEncoder> noEncoder(const server::EncoderSettings&) {
  throw server::VideoEncoderError::cannotCreate(-1);
}

const std::uint8_t kHandshake[] = {
    'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n',  // version
    1,                                                            // security None
    1,                                                            // shared
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] * 64u;
  platform::Bytes stream(std::begin(kHandshake), std::end(kHandshake));
  stream.insert(stream.end(), data + 1, data + size);

  boost::asio::io_context context;
  auto screen = std::make_shared<server::ScreenServer>(
      std::make_shared<PreparedStream>(std::move(stream), piece), std::make_shared<StillSource>(),
      std::make_shared<IgnoringSink>(), nullptr, "fuzz", true, [] { return 0.0; }, noEncoder, context);
  boost::asio::co_spawn(context, screen->run(), [](std::exception_ptr) {});
  context.run();
  return 0;
}
