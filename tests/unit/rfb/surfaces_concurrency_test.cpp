// One writer and several readers of the session's two surfaces, as a viewer uses them:
// every reader must see each operation whole. Run under the thread sanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/video/bgra_image.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "rfb/video_frame_slot.h"

namespace {

constexpr int kReaders = 4;

TEST(SurfacesConcurrency, FramebufferReadersSeeWholeOperations) {
  rfb::Framebuffer fb(64, 48);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // Each write paints the whole framebuffer one colour, so a snapshot with two colours
        // saw half an operation.
        const auto snap = fb.snapshot();
        for (std::size_t i = 4; i < snap.bgra.size(); i += 4)
          if (std::memcmp(snap.bgra.data(), snap.bgra.data() + i, 4) != 0) {
            torn.fetch_add(1);
            break;
          }
        fb.withLockedPixels([&](platform::ByteView pixels, auto w, auto h, auto row) {
          if (pixels.size() != static_cast<std::size_t>(h * row) || row != w * 4) torn.fetch_add(1);
          return 0;
        });
        (void)fb.bgra(r, r);
        (void)fb.width();
      }
    });
  }

  platform::Bytes raw(64 * 48 * 4);
  for (int i = 0; i < 400; ++i) {
    const auto c = static_cast<std::uint8_t>(i);
    switch (i % 4) {
      case 0: fb.fill(0, 0, 64, 48, c, c, c); break;
      case 1:
        for (std::size_t k = 0; k < raw.size(); k += 4) raw[k] = raw[k + 1] = raw[k + 2] = c;
        fb.blitRaw(0, 0, 64, 48, raw, rfb::PixelFormat::preferred);
        break;
      case 2: fb.copyRect(0, 0, 64, 48, 0, 0); break;
      case 3: fb.resize(64, 48); break;
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(SurfacesConcurrency, VideoFrameSlotReadersSeeRisingNumbers) {
  rfb::VideoFrameSlot slot;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!done.load()) {
        const auto latest = slot.latest();
        if (!latest) continue;
        // The writer gives picture n a width of n, so picture and number must agree.
        if (latest->number < last || latest->frame->width() != static_cast<int>(latest->number % 1000))
          wrong.fetch_add(1);
        last = latest->number;
      }
    });
  }
  for (int n = 1; n <= 3000; ++n) {
    slot.put(std::make_shared<const platform::video::BgraImage>(n % 1000, 1));
    if (n % 500 == 250) slot.clear();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(slot.latest());
  EXPECT_EQ(slot.latest()->number, 3000u) << "the count went on across clear()";
}

}  // namespace
