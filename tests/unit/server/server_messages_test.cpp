// The bytes of every message and rectangle the screen server builds.

#include <gtest/gtest.h>

#include "server/server_messages.h"
#include "support/hex.h"

namespace {

namespace messages = server::ServerMessages;
using platform::Bytes;
using testing_support::fromHex;
using testing_support::toHex;

server::EncodedFrame frame(rfb::RFBVideoCodec codec, int width, int height, Bytes data, bool keyframe) {
  server::EncodedFrame made;
  made.codec = codec;
  made.width = width;
  made.height = height;
  made.data = std::move(data);
  made.isKeyframe = keyframe;
  return made;
}

TEST(ServerMessagesTest, EachBuilderWritesItsBytes) {
  const Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Two pixels, alpha first, with an alpha on either side of one half. In the classic form
  // 0x80402010 counts as opaque and its colours are divided by the alpha: 0x40 × 255 / 128 gives
  // 7F, 0x20 gives 3F and 0x10 gives 1F, written blue first. 0x7FFFFFFF counts as transparent, so
  // its pixel is zero and the mask has only its first bit set. The alpha form keeps both pixels as
  // they are, lowest byte first.
  const auto red = rfb::RFBCursor(2, 1, 1, 0, {0x80402010u, 0x7FFFFFFFu}, 2);
  struct Case {
    const char* name;
    Bytes built;
    const char* hex;
  };
  // Lengths count bytes, not characters: "é" is two bytes in UTF-8, hence 00000002 before C3A9.
  // Numbers go out highest byte first, so 300 is 012C. Values too large for their field stop at
  // its limit: 70000 becomes FFFF, a scale of 300 becomes FF, and -5 becomes 0.
  const std::vector<Case> cases = {
      {"ServerInit", messages::serverInit(1920, 1080, "Mac"), "0780 0438 20180001 00FF00FF00FF 100800 000000 00000003 4D6163"},
      {"ServerInit with a UTF-8 name", messages::serverInit(1, 2, "é"),
       "0001 0002 20180001 00FF00FF00FF 100800 000000 00000002 C3A9"},
      {"an empty update", messages::update(std::vector<Bytes>{}), "00000000"},
      {"an update of one rectangle", messages::update(Bytes{0xAB, 0xCD}), "00000001 ABCD"},
      {"an HEVC keyframe", messages::video(frame(rfb::RFBVideoCodec::hevc, 1280, 720, ten, true)),
       "0000 0000 0500 02D0 51564835 0000000A 01 00010203040506070809"},
      {"an H.264 picture", messages::video(frame(rfb::RFBVideoCodec::h264, 1920, 1080, {1, 2, 3, 4}, false)),
       "0000 0000 0780 0438 51564832 00000004 00 01020304"},
      {"cut text", messages::cutText("abc"), "03000000 00000003 616263"},
      {"empty cut text", messages::cutText(""), "03000000 00000000"},
      {"a classic cursor", messages::cursor(red), "0001 0000 0002 0001 FFFFFF11 1F3F7F00 00000000 80"},
      {"a hidden classic cursor", messages::cursor(rfb::RFBCursor::hidden()), "0000 0000 0000 0000 FFFFFF11"},
      {"an alpha cursor", messages::alphaCursor(red), "0001 0000 0002 0001 51564341 02 10204080 FFFFFF7F"},
      {"an alpha cursor scaled 300", messages::alphaCursor(rfb::RFBCursor(0, 0, 0, 0, {}, 300)),
       "0000 0000 0000 0000 51564341 FF"},
      {"DesktopSize", messages::desktopSize(1024, 768), "0000 0000 0400 0300 FFFFFF21"},
      {"PointerPos", messages::pointerPosition(300, 200), "012C 00C8 0000 0000 FFFFFF18"},
      {"the pixel-scroll confirmation", messages::pixelScrollConfirmation(), "0000 0000 0000 0000 51565343"},
      {"a coordinate beyond its field is clamped", messages::pointerPosition(70000, -5), "FFFF 0000 0000 0000 FFFFFF18"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The expected text is turned into bytes and back, so the spaces that group its fields do not
    // count, and a mismatch is shown as hex.
    EXPECT_EQ(toHex(test.built), toHex(fromHex(test.hex)));
  }
}

TEST(ServerMessagesTest, TheCursorMaskHasARowOfWholeBytesPerLineLeftmostPixelHighest) {
  // 9 × 2: each row takes two mask bytes. Opaque pixels at columns 0 and 8 of the first row
  // and at column 1 of the second.
  std::vector<std::uint32_t> pixels(18, 0);
  // With nine pixels to a row, index 10 is row 1, column 1.
  pixels[0] = pixels[8] = pixels[10] = 0xFF000000u;
  const auto built = messages::cursor(rfb::RFBCursor(9, 2, 0, 0, pixels, 1));
  // Twelve bytes of header, four for each of the 18 pixels, and two rows of two mask bytes.
  ASSERT_EQ(built.size(), 12u + 18 * 4 + 4);
  // Column 0 is the top bit of the first byte and column 8 the top bit of the second, so row 0 is
  // 80 80. Column 1 is the next bit down, so row 1 is 40 00.
  EXPECT_EQ(toHex({built.data() + built.size() - 4, 4}), "80804000");
}

}  // namespace
