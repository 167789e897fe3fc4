// The client session reading whatever a server sends: after a fixed handshake (or, when
// the first byte's top bit is set, from the greeting on), the input is the server's byte
// stream, delivered in pieces whose sizes the input also chooses. The session must end
// with an error or at the stream's end, never crash or hang.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/prepared_stream.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_session.h"
#include "rfb/video_frame_slot.h"

namespace {

using fuzzing::PreparedStream;

const std::uint8_t kHandshake[] = {
    'R', 'B', 'F', ' ', '0', '0', '3', '.', '0', '0', '8', '\n',  // greeting (fixed below)
    1, 1,                                                         // None offered
    0, 0, 0, 0,                                                   // security result
    0, 64, 0, 48,                                                 // 64 × 48
    32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,      // pixel format
    0, 0, 0, 1, 'f',                                              // name
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t piece = 1 + data[1] * 64u;
  platform::Bytes stream;
  if (!(mode & 0x80)) {
    stream.assign(std::begin(kHandshake), std::end(kHandshake));
    stream[1] = 'F', stream[2] = 'B';
  }
  stream.insert(stream.end(), data + 2, data + size);

  boost::asio::io_context context;
  auto framebuffer = std::make_shared<rfb::Framebuffer>(0, 0);
  auto video = (mode & 1) ? std::make_shared<rfb::VideoFrameSlot>() : nullptr;
  const auto quality = (mode & 2) ? rfb::RFBPictureQuality::reducedBandwidth : rfb::RFBPictureQuality::standard;
  auto session = std::make_shared<rfb::RFBSession>(std::make_shared<PreparedStream>(std::move(stream), piece),
                                                   framebuffer, quality, video, (mode & 4) != 0, std::nullopt, context);
  session->start({"", "secret", true, std::nullopt});
  context.run();
  while (session->events().waitNext(std::chrono::milliseconds(0))) {
  }
  return 0;
}
