#include <gtest/gtest.h>

#include <optional>

#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <string>

#include "rfb/encoding/compressed_rectangle.h"
#include "rfb/encoding/inflate_stream.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_error.h"

namespace {

using platform::Bytes;
using rfb::InflateStream;
using rfb::RFBError;

// The server side: one zlib stream for many rectangles, each ended with a sync flush.
class Deflater {
 public:
  Deflater() {
    stream_ = {};
    EXPECT_EQ(deflateInit(&stream_, 6), Z_OK);
  }
  ~Deflater() { deflateEnd(&stream_); }

  Bytes rectangle(const Bytes& data, int flush = Z_SYNC_FLUSH) {
    Bytes out;
    stream_.next_in = const_cast<Bytef*>(data.data());  // zlib's input is only read
    stream_.avail_in = static_cast<uInt>(data.size());
    std::uint8_t buffer[65536];
    do {
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      const int r = deflate(&stream_, flush);
      EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - stream_.avail_out));
    } while (stream_.avail_out == 0);
    return out;
  }

 private:
  z_stream stream_;
};

Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

std::string errorText(auto&& call) {
  try {
    call();
  } catch (const RFBError& e) {
    EXPECT_EQ(e.kind(), RFBError::Case::protocolError);
    return e.what();
  }
  return {};
}

constexpr std::size_t kNoLimit = SIZE_MAX;

Bytes bytesOf(const InflateStream::Result& result) { return Bytes(result.bytes().begin(), result.bytes().end()); }

TEST(InflateStream, StateCarriesAcrossRectangles) {
  Deflater server;
  InflateStream client;
  // The second rectangle repeats the first, so it is mostly back-references into it.
  const Bytes first = randomBytes(5000, 1);
  const auto a = server.rectangle(first);
  const auto b = server.rectangle(first);
  EXPECT_LT(b.size(), a.size() / 4);
  EXPECT_EQ(bytesOf(client.inflate(a, kNoLimit)), first);
  EXPECT_EQ(bytesOf(client.inflate(b, kNoLimit)), first);
}

TEST(InflateStream, EmptyInputGivesNothingAndLeavesTheStreamUsable) {
  Deflater server;
  InflateStream client;
  const auto empty = client.inflate({}, kNoLimit);
  EXPECT_TRUE(empty.bytes().empty());
  EXPECT_EQ(empty.produced(), 0u);
  const Bytes data = randomBytes(100, 2);
  EXPECT_EQ(bytesOf(client.inflate(server.rectangle(data), kNoLimit)), data);
}

TEST(InflateStream, InputAndOutputLargerThanOneChunk) {
  // Incompressible data: more than 64 KiB in and out, handed over and offered in chunks.
  Deflater server;
  InflateStream client;
  const Bytes data = randomBytes(300'000, 3);
  const auto compressed = server.rectangle(data);
  ASSERT_GT(compressed.size(), 4u * 65536);
  const auto result = client.inflate(compressed, kNoLimit);
  EXPECT_EQ(bytesOf(result), data);
  EXPECT_EQ(result.produced(), data.size());
  EXPECT_FALSE(result.overflowed());
}

TEST(InflateStream, CorruptDataFailsAndTheStreamStaysBroken) {
  Deflater server;
  InflateStream client;
  auto bad = server.rectangle(randomBytes(200, 4));
  bad[0] ^= 0xFF;  // the zlib header
  EXPECT_EQ(errorText([&] { client.inflate(bad, kNoLimit); }), "zlib data could not be inflated");
  EXPECT_EQ(errorText([&] { client.inflate(server.rectangle(randomBytes(10, 5)), kNoLimit); }),
            "zlib data could not be inflated");
}

TEST(InflateStream, AnEndedStreamStaysEnded) {
  Deflater server;
  InflateStream client;
  const Bytes data = randomBytes(64, 6);
  EXPECT_EQ(bytesOf(client.inflate(server.rectangle(data, Z_FINISH), kNoLimit)), data);
  EXPECT_TRUE(bytesOf(client.inflate(Bytes{1, 2, 3}, kNoLimit)).empty());
}

TEST(InflateStream, OutputPastTheLimitIsDroppedAndTheStreamKeptInStep) {
  Deflater server;
  InflateStream client;
  const Bytes big = randomBytes(100'000, 7);
  const auto kept = client.inflate(server.rectangle(big), 10);
  EXPECT_EQ(bytesOf(kept), Bytes(big.begin(), big.begin() + 10));
  EXPECT_EQ(kept.produced(), big.size());
  EXPECT_TRUE(kept.overflowed());
  // The next rectangle refers back into the dropped part; it still comes out right.
  EXPECT_EQ(bytesOf(client.inflate(server.rectangle(big), kNoLimit)), big);
  const auto none = client.inflate(server.rectangle(big), 0);
  EXPECT_TRUE(none.bytes().empty());
  EXPECT_EQ(none.produced(), big.size());
}

TEST(InflateStream, AReusedBufferKeepsEachCallsLimitAndNoResultIsOverwritten) {
  Deflater server;
  InflateStream client;
  const Bytes big = randomBytes(300'000, 3);
  // The first result's buffer, once it is gone, serves the next call, which may keep less.
  EXPECT_EQ(bytesOf(client.inflate(server.rectangle(big), kNoLimit)), big);
  const auto small = client.inflate(server.rectangle(big), 1'000);
  EXPECT_EQ(bytesOf(small), Bytes(big.begin(), big.begin() + 1'000));
  EXPECT_TRUE(small.overflowed());
  // While a result is held, the next call writes elsewhere.
  const Bytes other = randomBytes(200'000, 4);
  const auto held = client.inflate(server.rectangle(big), kNoLimit);
  const auto next = client.inflate(server.rectangle(other), kNoLimit);
  EXPECT_EQ(bytesOf(held), big);
  EXPECT_EQ(bytesOf(next), other);
}

TEST(InflateStream, AResultMayOutliveItsStream) {
  Deflater server;
  std::optional<InflateStream::Result> kept;
  {
    InflateStream client;
    kept = client.inflate(server.rectangle(randomBytes(50'000, 5)), kNoLimit);
  }
  EXPECT_EQ(bytesOf(*kept), randomBytes(50'000, 5));
}

TEST(CompressedRectangle, ZlibRectangleMustInflateToItsSize) {
  Deflater server;
  InflateStream client;
  const auto& format = rfb::PixelFormat::preferred;
  const Bytes pixels = randomBytes(2 * 3 * 4, 8);
  EXPECT_EQ(bytesOf(rfb::inflateZlibRectangle(client, server.rectangle(pixels), 2, 3, format)), pixels);
  EXPECT_EQ(errorText([&] { rfb::inflateZlibRectangle(client, server.rectangle(Bytes(23)), 2, 3, format); }),
            "zlib rectangle inflated to 23 bytes, expected 24");
  EXPECT_EQ(errorText([&] { rfb::inflateZlibRectangle(client, server.rectangle(Bytes(25)), 2, 3, format); }),
            "zlib rectangle inflated to 25 bytes, expected 24");
  // The stream is still in step after both.
  EXPECT_EQ(bytesOf(rfb::inflateZlibRectangle(client, server.rectangle(pixels), 3, 2, format)), pixels);
}

TEST(CompressedRectangle, ZRLEOutputPastItsLargestLegalEncodingFails) {
  Deflater server;
  InflateStream client;
  rfb::Framebuffer fb(4, 4);
  const auto& format = rfb::PixelFormat::preferred;
  // A 1 × 1 rectangle can legally use 384 bytes; a padded solid tile of 385 cannot.
  Bytes tile{1, 9, 9, 9};
  tile.resize(385);
  EXPECT_EQ(errorText([&] { rfb::decodeZRLERectangle(client, server.rectangle(tile), 0, 0, 1, 1, format, fb); }),
            "ZRLE rectangle had unused bytes");
  EXPECT_EQ(fb.bgra(0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255})) << "nothing drawn";
  rfb::decodeZRLERectangle(client, server.rectangle(Bytes{1, 1, 2, 3}), 0, 0, 1, 1, format, fb);
  EXPECT_EQ(fb.bgra(0, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 255}));
}

TEST(CompressedRectangle, OutputPastTheCallersCeilingFails) {
  Deflater server;
  InflateStream client;
  rfb::Framebuffer fb(4, 4);
  const auto& format = rfb::PixelFormat::preferred;
  // A zlib rectangle whose pixels alone pass it fails before anything is inflated.
  EXPECT_EQ(errorText([&] { rfb::inflateZlibRectangle(client, server.rectangle(Bytes(24)), 2, 3, format, 23); }),
            "Compressed rectangle inflates to more than 23 bytes");
  // A ZRLE rectangle fails only when its output really passes it: a 1 × 1 rectangle may
  // legally use 384 bytes, a solid tile uses 4.
  Deflater zrleServer;
  InflateStream zrle;
  rfb::decodeZRLERectangle(zrle, zrleServer.rectangle(Bytes{1, 1, 2, 3}), 0, 0, 1, 1, format, fb, 10);
  EXPECT_EQ(fb.bgra(0, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 255}));
  Bytes padded{1, 9, 9, 9};
  padded.resize(11);
  EXPECT_EQ(errorText([&] { rfb::decodeZRLERectangle(zrle, zrleServer.rectangle(padded), 0, 0, 1, 1, format, fb, 10); }),
            "Compressed rectangle inflates to more than 10 bytes");
  EXPECT_EQ(fb.bgra(0, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 255})) << "nothing drawn";
}

long peakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// About 1 KiB of a sync-flushed zlib stream that inflates to 1 MiB of zeros once the
// window holds zeros: the same bytes can be repeated to any length.
Bytes bomb(std::size_t mebibytes) {
  Deflater server;
  const Bytes zeros(1 << 20);
  Bytes out = server.rectangle(zeros);
  const Bytes again = server.rectangle(zeros);
  EXPECT_EQ(server.rectangle(zeros), again);
  out.reserve(out.size() + again.size() * mebibytes);
  for (std::size_t i = 1; i < mebibytes; ++i) out.insert(out.end(), again.begin(), again.end());
  return out;
}

TEST(CompressedRectangle, DecompressionBombsFailWithBoundedMemory) {
  const std::size_t mebibytes = 2048;  // 2 GiB of output from about 2 MB
  const Bytes payload = bomb(mebibytes);
  ASSERT_LT(payload.size(), 8u << 20);
  const long before = peakResidentKilobytes();

  InflateStream zlibStream;
  EXPECT_EQ(errorText([&] {
              rfb::inflateZlibRectangle(zlibStream, payload, 1, 1, rfb::PixelFormat::preferred);
            }),
            "zlib rectangle inflated to " + std::to_string(std::uint64_t{mebibytes} << 20) + " bytes, expected 4");

  // The same bomb, a quarter of it, as a ZRLE rectangle.
  const platform::ByteView quarter(payload.data(), payload.size() / 4);
  InflateStream zrleStream;
  rfb::Framebuffer fb(1, 1);
  EXPECT_EQ(errorText([&] {
              rfb::decodeZRLERectangle(zrleStream, quarter, 0, 0, 1, 1, rfb::PixelFormat::preferred, fb);
            }),
            "ZRLE rectangle had unused bytes");

  EXPECT_LT(peakResidentKilobytes() - before, 64 * 1024) << "kilobytes of peak memory added";
}

TEST(CompressedRectangle, AStopRequestEndsABombBetweenChunks) {
  // 16 GiB of output: minutes of inflating, were it not stopped.
  const Bytes payload = bomb(16 * 1024);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  InflateStream zlibStream;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(rfb::inflateZlibRectangle(zlibStream, payload, 1, 1, rfb::PixelFormat::preferred, rfb::kNoCeiling, &stop),
               InflateStream::Stopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // It has lost its place in the server's stream.
  EXPECT_EQ(errorText([&] { zlibStream.inflate(Bytes{}, 0); }), "zlib data could not be inflated");

  InflateStream zrleStream;
  rfb::Framebuffer fb(1, 1);
  EXPECT_THROW(
      rfb::decodeZRLERectangle(zrleStream, payload, 0, 0, 1, 1, rfb::PixelFormat::preferred, fb, rfb::kNoCeiling, &stop),
      InflateStream::Stopped);
}

}  // namespace
