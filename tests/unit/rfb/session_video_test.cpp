// Video pictures in a high performance session: decoding into the frame slot, the change
// of codec, keyframe requests after a failure, the fallback from HEVC to H.264 and the
// statistics line, with pictures that ffmpeg encoded.

#include <gtest/gtest.h>

#include <atomic>

#include "session_harness.h"
#include "support/video_fixtures.h"

namespace {

using namespace session_testing;
using rfb::RFBEvent;
namespace E = rfb::RFBEncoding;

Bytes videoRectangle(std::int32_t encoding, unsigned width, unsigned height, const Bytes& picture) {
  return concat({rectangle(0, 0, width, height, encoding), u32(static_cast<std::uint32_t>(picture.size())), Bytes{1}, picture});
}

class SessionVideo : public ::testing::Test {
 protected:
  static Bytes keyframe(testing_support::VideoCodec codec) {
    testing_support::TemporaryDirectory directory;
    return testing_support::encodeTestVideo(codec, 64, 64, 1, directory.path()).pictures.at(0);
  }
};

TEST_F(SessionVideo, PicturesGoIntoTheSlotAndACodecChangeBringsANewDecoder) {
  SessionHarness h(SessionHarness::Options{rfb::RFBPictureQuality::standard, true, true});
  h.connect(64, 64);
  h.server.send(concat({updateHeader(1), videoRectangle(E::zezudazudoH264, 64, 64, keyframe(testing_support::VideoCodec::h264))}));
  EXPECT_EQ(h.nextRequest(), (Request{true, 0, 0, 64, 64}));
  EXPECT_EQ(h.waitFor<RFBEvent::Updated>(), (RFBEvent::Updated{0, 0, 64, 64}));
  ASSERT_TRUE(h.video->latest());
  EXPECT_EQ(h.video->latest()->number, 1u);
  EXPECT_EQ(h.video->latest()->frame->width(), 64);
  EXPECT_EQ(*h.session->traffic().codec, rfb::RFBVideoCodec::h264);

  h.server.send(concat({updateHeader(1), videoRectangle(E::zezudazudoHEVC, 64, 64, keyframe(testing_support::VideoCodec::hevc))}));
  h.waitFor<RFBEvent::Updated>();
  EXPECT_TRUE(h.logged("Pictures are H.265 now"));
  EXPECT_EQ(h.video->latest()->number, 2u);
  const auto traffic = h.session->traffic();
  EXPECT_EQ(traffic.pictures, 2);
  EXPECT_EQ(*traffic.codec, rfb::RFBVideoCodec::hevc);
  EXPECT_GT(traffic.decodeNanoseconds, 0u);
}

TEST_F(SessionVideo, RepeatedHEVCFailuresFallBackToH264Once) {
  SessionHarness h(SessionHarness::Options{rfb::RFBPictureQuality::standard, true, true});
  h.connect(64, 64);
  // A length prefix that runs past the picture: the codec is not to blame, but the picture
  // cannot be decoded.
  const Bytes broken{0, 0, 0, 9, 0x40};
  Bytes update = updateHeader(4);
  for (int i = 0; i < 4; ++i) update = concat({update, videoRectangle(E::zezudazudoHEVC, 64, 64, broken)});
  h.server.send(update);
  EXPECT_EQ(h.nextRequest(), (Request{true, 0, 0, 64, 64})) << "asked before the failures";
  const auto setEncodings = h.server.receive(4 + 4 * 6);
  EXPECT_EQ(Bytes(setEncodings.begin(), setEncodings.begin() + 8), concat({Bytes{2, 0, 0, 6}, u32(E::zezudazudoH264)}));
  h.server.send(concat({updateHeader(1), videoRectangle(E::zezudazudoHEVC, 64, 64, broken)}));
  EXPECT_EQ(h.nextRequest(), (Request{false, 0, 0, 64, 64})) << "a keyframe is wanted";
  h.server.send(Bytes{2});
  h.waitFor<RFBEvent::Bell>();
  EXPECT_EQ(h.server.receiveAll(), Bytes{}) << "SetEncodings went once";
  int decodeLogs = 0, fallbackLogs = 0;
  for (const auto& line : h.logs()) {
    decodeLogs += line.starts_with("A picture could not be decoded (");
    fallbackLogs += line == "H.265 pictures could not be decoded; asking for H.264";
  }
  EXPECT_EQ(decodeLogs, 2) << "once for each keyframe request";
  EXPECT_EQ(fallbackLogs, 1);
  EXPECT_EQ(h.count<RFBEvent::Updated>(), 0);
}

TEST_F(SessionVideo, StatisticsLineCoversItsFiveSecondWindow) {
  SessionHarness h(SessionHarness::Options{rfb::RFBPictureQuality::standard, true});
  // Each picture reads the clock three times: before decoding, after it, and when noted.
  // Picture i arrives at `arrival(i)` after 1 ms of decoding; the 300th exactly 5 s after
  // the first.
  constexpr std::uint64_t kFirst = 1'000'000'000;
  std::vector<std::uint64_t> script;
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t arrival = kFirst + (i == 299 ? 5'000'000'000 : std::uint64_t(i) * 16'000'000);
    script.insert(script.end(), {arrival - 1'000'000, arrival, arrival});
  }
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  h.session->setClock([script, calls] { return script[std::min(calls->fetch_add(1), script.size() - 1)]; });
  h.connect(64, 64);

  // Every picture is 10,000 bytes: the keyframe, then a filler unit.
  auto picture = keyframe(testing_support::VideoCodec::h264);
  ASSERT_LT(picture.size(), 10'000u - 5);
  const std::uint32_t filler = static_cast<std::uint32_t>(10'000 - picture.size() - 4);
  picture = concat({picture, u32(filler), Bytes{0x0C}, Bytes(filler - 1, 0xFF)});
  Bytes update = updateHeader(300);
  const Bytes one = videoRectangle(E::zezudazudoH264, 64, 64, picture);
  for (int i = 0; i < 300; ++i) update.insert(update.end(), one.begin(), one.end());
  h.server.send(update);
  h.waitFor<RFBEvent::Updated>(60s);
  EXPECT_TRUE(h.logged("Video: 60.0 fps, 4.80 Mbps, decoding 1.0 ms")) << h.seenText();
  int statistics = 0;
  for (const auto& line : h.logs()) statistics += line.starts_with("Video: ");
  EXPECT_EQ(statistics, 1);
  EXPECT_EQ(h.session->traffic().pictures, 300);
  EXPECT_EQ(h.session->traffic().decodeNanoseconds, 300u * 1'000'000);
}

}  // namespace
