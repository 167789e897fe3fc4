// The screen server's video encoder over x264: keyframes led by their parameter sets, every
// picture decodable by the system's own decoder, the encode off the caller's strand, and
// the bitrate changed while it runs.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/io_pool.h"
#include "rfb/encoding/h264_payload.h"
#include "rfb/encoding/video_decoder.h"
#include "server/video_encoder.h"
#include "server/video_encoder_error.h"
#include "support/async.h"
#include "support/picture_fidelity.h"
#include "synthetic_picture.h"

namespace {

using rfb::RFBVideoCodec;
using server::EncodedFrame;
using server::EncoderSettings;
using server::VideoEncoder;
using server::VideoEncoderError;

// Runs each encode as a coroutine on one strand and waits for its result, so the tests can be read
// as a plain sequence of pictures.
class VideoEncoderTest : public ::testing::Test {
 protected:
  // Pictures shown 60 times a second.
  EncodedFrame encode(VideoEncoder& encoder, const platform::video::Picture& picture, bool keyframe = false) {
    // The time is taken from the encoder's own count of pictures: number 0 is shown at 0 s and
    // number 30 at 0.5 s. A test that needs other times calls `encodeAt` itself.
    return encodeAt(encoder, picture, static_cast<double>(encoder.frameNumber()) / 60, keyframe);
  }
  EncodedFrame encodeAt(VideoEncoder& encoder, const platform::video::Picture& picture, double shownAt,
                        bool keyframe = false) {
    return testing_support::runAwaitable(strand_, encoder.encode(picture, shownAt, keyframe));
  }

  // The types stay in the order of the units in the data, which lets the tests check what a
  // picture begins with.
  static std::vector<std::uint8_t> unitTypes(const EncodedFrame& frame) {
    std::vector<std::uint8_t> types;
    for (const auto unit : rfb::H264Payload::nalUnits(frame.data)) types.push_back(rfb::H264Payload::type(unit));
    return types;
  }

  platform::IoPool pool_{2};
  platform::Strand strand_ = pool_.makeStrand();
};

TEST_F(VideoEncoderTest, KeyframesBeginWithTheParameterSetsAndOtherPicturesCarryNone) {
  const server::SyntheticScene scene{320, 180, false};
  VideoEncoder encoder({320, 180, 2'000'000, RFBVideoCodec::h264, rfb::VideoStreamOptions::FrameRate::fps60});
  rfb::VideoDecoder decoder(RFBVideoCodec::h264);
  for (int number = 0; number < 8; ++number) {
    SCOPED_TRACE("picture " + std::to_string(number));
    const auto picture = server::makeSyntheticPicture(scene, number);
    // Only picture 5 asks for a keyframe. Picture 0 has to be one without being asked, because
    // nothing comes before it to refer to.
    const auto frame = encode(encoder, picture, number == 5);
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 180);
    EXPECT_EQ(frame.codec, RFBVideoCodec::h264);
    const bool keyframe = number == 0 || number == 5;
    EXPECT_EQ(frame.isKeyframe, keyframe);
    const auto types = unitTypes(frame);
    ASSERT_GE(types.size(), 1u);
    if (keyframe) {
      // Two parameter sets and at least one slice. This has to stop the test if it fails, since
      // the lines below index into the list.
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], rfb::H264Payload::spsType);
      EXPECT_EQ(types[1], rfb::H264Payload::ppsType);
      // In H.264, type 5 is a slice of an IDR picture and type 1 a slice of any other. The counts
      // are equal only if no slice has type 1; units of other kinds are in neither count.
      EXPECT_EQ(std::count(types.begin(), types.end(), 5), std::count_if(types.begin() + 2, types.end(),
                                                                          [](auto t) { return t == 1 || t == 5; }))
          << "every slice of a keyframe is an IDR slice";
    } else {
      EXPECT_EQ(std::count(types.begin(), types.end(), rfb::H264Payload::spsType), 0);
      EXPECT_EQ(std::count(types.begin(), types.end(), rfb::H264Payload::ppsType), 0);
    }
    // One decoder takes all the pictures in order, since those that are not keyframes build on the
    // ones before them.
    const auto image = decoder.decode(frame.data);
    ASSERT_TRUE(image);
    EXPECT_GT(testing_support::lumaPSNR(*image, *picture), 30);
  }
  EXPECT_EQ(encoder.frameNumber(), 8);

  // A decoder that starts at the later keyframe needs nothing from before it.
  rfb::VideoDecoder fresh(RFBVideoCodec::h264);
  EXPECT_TRUE(fresh.decode(encode(encoder, server::makeSyntheticPicture(scene, 8), true).data));
}

TEST_F(VideoEncoderTest, TheEncodeRunsOffTheStrandAndResumesItOnce) {
  VideoEncoder encoder({320, 180, 2'000'000, RFBVideoCodec::h264, rfb::VideoStreamOptions::FrameRate::fps30});
  const auto picture = server::makeSyntheticPicture({320, 180, false}, 0);
  // The coroutine gets what it needs as parameters, not captures: its frame keeps its own copies
  // of the picture and the strand, whereas captures would live in the lambda object. The encoder
  // is passed by reference and outlives the wait.
  const bool backOnTheStrand = testing_support::runAwaitable(
      strand_, [](VideoEncoder& used, platform::video::Picture given,
                  platform::Strand strand) -> boost::asio::awaitable<bool> {
        co_await used.encode(given, 0, false);
        // Asked straight after the await, this is true only if the coroutine was resumed on the
        // strand.
        co_return strand.running_in_this_thread();
      }(encoder, picture, strand_));
  EXPECT_TRUE(backOnTheStrand);
}

TEST_F(VideoEncoderTest, ALowerBitrateLowersTheOutputWithoutANewKeyframe) {
  // Grain that differs from each picture to the next keeps the encoder at its bitrate.
  const server::SyntheticScene scene{480, 270, true};
  std::vector<platform::video::Picture> pictures;
  // Five pictures used in turn are enough: each one still differs from its neighbour, also where
  // the fifth is followed by the first, and only five have to be drawn.
  for (int number = 0; number < 5; ++number) pictures.push_back(server::makeSyntheticPicture(scene, number));
  VideoEncoder encoder({480, 270, 6'000'000, RFBVideoCodec::h264, rfb::VideoStreamOptions::FrameRate::fps60});
  std::size_t before = 0, after = 0;
  int keyframes = 0;
  for (int number = 0; number < 120; ++number) {
    // The change falls between two encodes, after one second's worth of pictures, and on the same
    // encoder, so its stream goes on.
    if (number == 60) encoder.setBitrate(2'500'000);
    const auto frame = encode(encoder, pictures[number % pictures.size()]);
    // Adds 1 for a keyframe and 0 otherwise. The total has to stay at 1, the opening picture, so
    // the new bitrate must not start the stream afresh.
    keyframes += frame.isKeyframe;
    // The first second's keyframe and the rate control's settling are left out.
    if (number >= 20 && number < 60) before += frame.data.size();
    // Pictures 60 to 79 are left out while the new rate settles. Both sums then cover 40 pictures,
    // 20 to 59 and 80 to 119, and can be compared directly.
    if (number >= 80) after += frame.data.size();
  }
  EXPECT_EQ(keyframes, 1);
  // The bitrates stand at 2.5 to 6, about 0.42, so a limit of 0.6 leaves room for rate control
  // that is not exact.
  EXPECT_LT(static_cast<double>(after), 0.6 * static_cast<double>(before))
      << "bytes of 40 pictures at 6 Mbit/s: " << before << ", at 2.5 Mbit/s: " << after;
}

TEST_F(VideoEncoderTest, PicturesSlowerThanTheFrameRateStillGetTheBitrate) {
  // A screen that changes ten times a second under a 60-a-second setting: the bitrate is
  // spent over the time the pictures stand for, not one sixtieth of a second each.
  const server::SyntheticScene scene{480, 270, true};
  std::vector<platform::video::Picture> pictures;
  for (int number = 0; number < 5; ++number) pictures.push_back(server::makeSyntheticPicture(scene, number));
  constexpr std::int64_t kBitrate = 2'000'000;
  VideoEncoder encoder({480, 270, kBitrate, RFBVideoCodec::h264, rfb::VideoStreamOptions::FrameRate::fps60});
  std::size_t bytes = 0;
  for (int number = 0; number < 40; ++number) {
    // Pictures are 0.1 s apart and the first is shown at 5 s, so the times do not begin at zero
    // either.
    const auto frame = encodeAt(encoder, pictures[number % pictures.size()], 5.0 + number * 0.1);
    // The keyframe and the rate control's first second are left out.
    if (number >= 10) bytes += frame.data.size();
  }
  // Pictures 10 to 39 are 30 pictures of 0.1 s each, which makes 3 seconds; the 8 turns bytes into
  // bits.
  const double bitrate = static_cast<double>(bytes) * 8 / 3.0;
  // If each picture got only a sixtieth of a second's bits, 30 of them would come to about 1 Mbit
  // over 3 s, or 0.33 Mbit/s, far below the 1.2 Mbit/s asked for here.
  EXPECT_GT(bitrate, 0.6 * kBitrate) << "bits a second at 10 pictures a second";
  EXPECT_LT(bitrate, 1.5 * kBitrate);
}

TEST_F(VideoEncoderTest, AClockThatStandsOrStepsBackStillGivesEveryPicture) {
  const server::SyntheticScene scene{320, 180, false};
  VideoEncoder encoder({320, 180, 2'000'000, RFBVideoCodec::h264, rfb::VideoStreamOptions::FrameRate::fps30});
  rfb::VideoDecoder decoder(RFBVideoCodec::h264);
  // The second time repeats the first, the third goes back half a second and the fifth is below
  // zero. Between them the clock moves on past its highest value so far, so recovery is tested
  // too.
  const double times[] = {10.0, 10.0, 9.5, 10.1, -1.0, 10.2};
  for (std::size_t number = 0; number < std::size(times); ++number) {
    SCOPED_TRACE("picture " + std::to_string(number));
    const auto frame = encodeAt(encoder, server::makeSyntheticPicture(scene, static_cast<int>(number)), times[number]);
    // Every call has to yield a picture that the same decoder can show, so a time out of order may
    // neither drop a picture nor break the ones that follow.
    EXPECT_TRUE(decoder.decode(frame.data));
  }
}

TEST_F(VideoEncoderTest, HEVCCannotBeCreatedWithoutAHardwareEncoder) {
  bool renderNode = false;
  // Linux numbers DRM render nodes from 128 to 191. One node is enough to skip the test, because
  // an HEVC encoder might then be created.
  for (int minor = 128; minor < 192; ++minor)
    renderNode = renderNode || std::filesystem::exists("/dev/dri/renderD" + std::to_string(minor));
  if (renderNode) GTEST_SKIP() << "this machine has a DRM render node";
  try {
    VideoEncoder encoder({320, 180, 2'000'000, RFBVideoCodec::hevc, rfb::VideoStreamOptions::FrameRate::fps60});
    // Reached only if the constructor did not throw. An exception of another type is not caught
    // below and fails the test as well.
    FAIL() << "an HEVC encoder was made";
  } catch (const VideoEncoderError& error) {
    EXPECT_EQ(error.kind(), VideoEncoderError::Case::cannotCreate);
    EXPECT_NE(error.status(), 0);
  }
}

// Two errors are equal only if both parts match: the same -5 under another case is a different
// error. The text shows the status in brackets where the case carries one, and the bare name for
// `noOutput`.
TEST(VideoEncoderErrorTest, EqualityComparesTheCaseAndTheStatus) {
  EXPECT_EQ(VideoEncoderError::encodeFailed(-5), VideoEncoderError::encodeFailed(-5));
  EXPECT_FALSE(VideoEncoderError::encodeFailed(-5) == VideoEncoderError::encodeFailed(-6));
  EXPECT_FALSE(VideoEncoderError::encodeFailed(-5) == VideoEncoderError::cannotCreate(-5));
  EXPECT_STREQ(VideoEncoderError::cannotCreate(-19).what(), "cannotCreate(-19)");
  EXPECT_STREQ(VideoEncoderError::noOutput().what(), "noOutput");
}

}  // namespace
