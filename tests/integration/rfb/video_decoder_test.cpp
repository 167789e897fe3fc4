// The video decoder against pictures made by the ffmpeg command line: every picture comes
// back from its own decode call and matches ffmpeg's own BGRA decoding; the decoder's
// states follow the parameter sets the pictures carry.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "platform/video/decompression.h"
#include "rfb/encoding/video_decoder.h"
#include "rfb/rfb_error.h"
#include "support/child_process.h"
#include "support/video_fixtures.h"

namespace {

using platform::Bytes;
using rfb::RFBVideoCodec;
using rfb::VideoDecoder;
using testing_support::EncodedVideo;
using testing_support::VideoCodec;
using Failure = VideoDecoder::Failure;

// Encodes test videos and feeds their pictures, one per call, to a VideoDecoder. Two tests compare
// a 1080p stream with ffmpeg's decoding; others cut pictures into units with split(), recombine
// them with join() and see what becomes of the decoder's session: not yet made, kept, rebuilt or
// forgotten after a failure. A decoder's answer depends on what it was given before, so the order
// of calls within a test is part of what is tested. The small streams are shared between tests as
// constants.
RFBVideoCodec codecOf(const EncodedVideo& video) {
  return video.codec == VideoCodec::h264 ? RFBVideoCodec::h264 : RFBVideoCodec::hevc;
}

// Rows of the decoded image against ffmpeg's packed rows: the largest channel difference.
int largestDifference(const platform::video::BgraImage& image, const Bytes& reference) {
  int largest = 0;
  const auto rowBytes = static_cast<std::size_t>(image.width()) * 4;
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* ours = image.row(y);
    const std::uint8_t* theirs = reference.data() + static_cast<std::size_t>(y) * rowBytes;
    if (std::memcmp(ours, theirs, rowBytes) == 0) continue;
    // The bytes become int before the subtraction, so 10 - 250 is -240 and counts as 240 instead
    // of wrapping round.
    for (std::size_t i = 0; i < rowBytes; ++i) largest = std::max(largest, std::abs(ours[i] - theirs[i]));
  }
  return largest;
}

class VideoDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = std::make_unique<testing_support::TemporaryDirectory>();
  }
  static void TearDownTestSuite() { directory_.reset(); }

  // Small streams, made once per suite, for the state machine.
  static const EncodedVideo& small(VideoCodec codec, int width = 320, int height = 240) {
    // A std::map keeps references valid while entries are added, which lets a test hold the 320 ×
    // 240 and the 640 × 360 stream at once.
    static std::map<std::tuple<VideoCodec, int, int>, EncodedVideo> made;
    auto& video = made[{codec, width, height}];
    // operator[] has just made an empty entry for a new key, so no pictures means not encoded yet.
    // The tests count on pictures 0 and 4 being keyframes and on picture 1 carrying no parameter
    // sets.
    if (video.pictures.empty())
      video = testing_support::encodeTestVideo(codec, width, height, 8, directory_->path(), 4);
    return video;
  }

  static void decodesAll(VideoCodec codec) {
    const auto video = testing_support::encodeTestVideo(codec, 1920, 1080, 120, directory_->path());
    testing_support::ReferenceFrames reference(video);
    VideoDecoder decoder(codecOf(video));
    for (std::size_t i = 0; i < video.pictures.size(); ++i) {
      const auto image = decoder.decode(video.pictures[i]);
      ASSERT_TRUE(image) << "picture " << i;
      ASSERT_EQ(image->width(), 1920);
      ASSERT_EQ(image->height(), 1080);
      ASSERT_GE(image->bytesPerRow(), 1920u * 4);
      const Bytes expected = reference.next();
      ASSERT_EQ(expected.size(), 1920u * 1080 * 4) << "ffmpeg gave no picture " << i;
      ASSERT_EQ(largestDifference(*image, expected), 0) << "picture " << i;
    }
    EXPECT_TRUE(reference.next().empty()) << "ffmpeg decoded more pictures than we were given";
  }

  static std::unique_ptr<testing_support::TemporaryDirectory> directory_;
};

std::unique_ptr<testing_support::TemporaryDirectory> VideoDecoderTest::directory_;

// Other exceptions, such as RFBError, pass through and fail the test. If the picture decodes, the
// test is already marked as failed and the value returned merely fills the return type.
Failure failureOf(VideoDecoder& decoder, const Bytes& picture) {
  try {
    decoder.decode(picture);
  } catch (const Failure& f) {
    return f;
  }
  ADD_FAILURE() << "the picture decoded";
  return Failure::decode(12345);
}

// Units of a picture by kind: parameter sets and the rest.
struct Split {
  std::vector<Bytes> sets;
  std::vector<Bytes> rest;
};

// Keeps the units' order within both lists, so for an H.264 keyframe sets[0] is the SPS and
// sets[1] the PPS.
Split split(const EncodedVideo& video, std::size_t picture) {
  Split out;
  const RFBVideoCodec codec = codecOf(video);
  for (auto& unit : testing_support::nalUnitsOf(video.pictures[picture]))
    (codec.parameterSet(unit) ? out.sets : out.rest).push_back(std::move(unit));
  return out;
}

// Writes the units in the order of the parts. Callers put sets before slices, as the slices need
// them.
Bytes join(std::initializer_list<const std::vector<Bytes>*> parts) {
  std::vector<Bytes> units;
  for (const auto* part : parts) units.insert(units.end(), part->begin(), part->end());
  return testing_support::lengthPrefixed(units);
}

TEST_F(VideoDecoderTest, H264PicturesAt1080pEachComeBackAndMatchFfmpeg) { decodesAll(VideoCodec::h264); }

TEST_F(VideoDecoderTest, HEVCPicturesAt1080pEachComeBackAndMatchFfmpeg) { decodesAll(VideoCodec::hevc); }

TEST_F(VideoDecoderTest, APictureWithoutParameterSetsBeforeAnyKeyframeFails) {
  for (const auto codec : {VideoCodec::hevc, VideoCodec::h264}) {
    const auto& video = small(codec);
    VideoDecoder decoder(codecOf(video));
    const auto keyframe = split(video, 0);
    // These slices come without the sets that describe them. The same decoder goes on to succeed
    // below, so neither failure may leave anything behind that hinders it.
    EXPECT_EQ(failureOf(decoder, join({&keyframe.rest})), Failure::missingParameterSets());
    EXPECT_EQ(failureOf(decoder, video.pictures[1]), Failure::missingParameterSets());
    // The keyframe with its sets configures the decoder; the pictures after it decode.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(decoder.decode(video.pictures[i])) << i;
  }
}

TEST_F(VideoDecoderTest, RepeatedParameterSetsKeepTheSession) {
  // A predicted picture only decodes in the session that saw its reference picture, so
  // it tells whether the same sets rebuilt the session.
  for (const auto codec : {VideoCodec::hevc, VideoCodec::h264}) {
    const auto& video = small(codec);
    VideoDecoder decoder(codecOf(video));
    ASSERT_TRUE(decoder.decode(video.pictures[0]));
    const auto keyframe = split(video, 0);
    const auto predicted = split(video, 1);
    // If the predicted picture brought sets of its own, the next step would no longer test the
    // keyframe's repeated ones.
    ASSERT_TRUE(predicted.sets.empty());
    // Rebuilding the session here would lose picture 0, which picture 1 refers to, and the decode
    // would fail.
    EXPECT_TRUE(decoder.decode(join({&keyframe.sets, &predicted.rest})));
  }
}

TEST_F(VideoDecoderTest, ChangedParameterSetsRebuildTheSession) {
  for (const auto codec : {VideoCodec::hevc, VideoCodec::h264}) {
    const auto& low = small(codec, 320, 240);
    const auto& high = small(codec, 640, 360);
    VideoDecoder decoder(codecOf(low));
    ASSERT_TRUE(decoder.decode(low.pictures[0]));
    ASSERT_TRUE(decoder.decode(low.pictures[1]));
    const auto image = decoder.decode(high.pictures[0]);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 640);
    EXPECT_EQ(image->height(), 360);
    // A predicted picture of the new stream: the rebuilt session must have kept the new keyframe
    // as its reference.
    EXPECT_EQ(decoder.decode(high.pictures[1])->width(), 640);
  }
}

TEST_F(VideoDecoderTest, AnIncompleteSetIsIgnoredAndTheLaterOfTwoIsUsed) {
  const auto& low = small(VideoCodec::h264, 320, 240);
  const auto& high = small(VideoCodec::h264, 640, 360);
  VideoDecoder decoder(RFBVideoCodec::h264);
  ASSERT_TRUE(decoder.decode(low.pictures[0]));
  // An SPS without a PPS (here the other stream's) is not used: the picture decodes in the
  // current session.
  const auto highKeyframe = split(high, 0);
  const auto predicted = split(low, 1);
  const std::vector<Bytes> highSPS{highKeyframe.sets[0]};
  EXPECT_EQ(decoder.decode(join({&highSPS, &predicted.rest}))->width(), 320);
  // Two SPS units: the second wins, so the 640 × 360 keyframe decodes.
  const auto lowKeyframe = split(low, 0);
  const std::vector<Bytes> lowSPS{lowKeyframe.sets[0]};
  // The units are SPS for 320 × 240, SPS for 640 × 360, PPS, then slices, so a width of 640 can't
  // come from the first SPS.
  const auto image = decoder.decode(join({&lowSPS, &highKeyframe.sets, &highKeyframe.rest}));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 640);
}

TEST_F(VideoDecoderTest, AFailedDecodeForgetsTheSession) {
  for (const auto codec : {VideoCodec::hevc, VideoCodec::h264}) {
    const auto& video = small(codec);
    VideoDecoder decoder(codecOf(video));
    ASSERT_TRUE(decoder.decode(video.pictures[0]));
    // A slice whose body is garbage: the header byte(s) of a real slice, then noise.
    auto slice = split(video, 1).rest.back();
    // The NAL header is one byte in H.264 and two in HEVC; left as it is, it still marks the unit
    // as a slice. The cast takes the noise modulo 256: i = 7 gives 270, stored as 14.
    for (std::size_t i = codec == VideoCodec::h264 ? 1 : 2; i < slice.size(); ++i)
      slice[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto failure = failureOf(decoder, testing_support::lengthPrefixed({slice}));
    EXPECT_EQ(failure.kind(), Failure::Case::decode) << failure.what();
    EXPECT_TRUE(failure.mayBeTheCodec());
    // Picture 2 has no sets, so this kind of failure shows that the decoder dropped its format too
    // and doesn't go on from the state before the noise.
    EXPECT_EQ(failureOf(decoder, video.pictures[2]), Failure::missingParameterSets());
    // A keyframe starts it again.
    EXPECT_TRUE(decoder.decode(video.pictures[4]));
  }
}

TEST_F(VideoDecoderTest, APictureOfParameterSetsAloneHasNothingToDecode) {
  const auto& video = small(VideoCodec::h264);
  VideoDecoder decoder(RFBVideoCodec::h264);
  const auto keyframe = split(video, 0);
  const auto failure = failureOf(decoder, join({&keyframe.sets}));
  // The sets themselves were accepted; what fails is the step that needs slice data, hence not
  // missingParameterSets.
  EXPECT_EQ(failure.kind(), Failure::Case::sampleBuffer) << failure.what();
}

TEST_F(VideoDecoderTest, BrokenParameterSetsFailTheSessionAndKeepNothing) {
  const auto& video = small(VideoCodec::h264);
  VideoDecoder decoder(RFBVideoCodec::h264);
  auto keyframe = split(video, 0);
  // An SPS too short to hold its profile cannot describe a format.
  std::vector<Bytes> tinySPS{{0x67, 0x42}, keyframe.sets[1]};
  // 0x67 & 0x1F is 7, the H.264 unit type of an SPS, so the two bytes still count as a parameter
  // set and get as far as the format step.
  EXPECT_EQ(failureOf(decoder, join({&tinySPS, &keyframe.rest})).kind(), Failure::Case::formatDescription);
  // An SPS of noise makes a format the decoder cannot open.
  std::vector<Bytes> noisySPS{keyframe.sets[0], keyframe.sets[1]};
  // Bytes 0 to 3 are the header, profile, constraint flags and level. They stay, so that the
  // format step accepts the set and the failure comes later.
  for (std::size_t i = 4; i < noisySPS[0].size(); ++i) noisySPS[0][i] = 0xFF;
  const auto failure = failureOf(decoder, join({&noisySPS, &keyframe.rest}));
  EXPECT_TRUE(failure.kind() == Failure::Case::session || failure.kind() == Failure::Case::decode) << failure.what();
  EXPECT_TRUE(decoder.decode(video.pictures[0]));
}

TEST_F(VideoDecoderTest, BadFramingIsTheRFBError) {
  VideoDecoder decoder(RFBVideoCodec::hevc);
  try {
    // The four-byte length says 2, but one byte follows. The expected text names H.264 although
    // this decoder is set to HEVC, so the wording doesn't follow the codec.
    decoder.decode(Bytes{0, 0, 0, 2, 0xAA});
    ADD_FAILURE() << "no error";
  } catch (const rfb::RFBError& e) {
    EXPECT_STREQ(e.what(), "H.264 NAL of 2 bytes overruns the picture");
  }
}

TEST(VideoDecoderFailure, TextsAndWhetherTheCodecMayBeToBlame) {
  const auto unavailable = platform::video::decoderNotFoundStatus();
  const auto memory = platform::video::outOfMemoryStatus();
  // For session and decode, a missing decoder or a lack of memory clears the codec, while the
  // other statuses listed leave it in doubt. For formatDescription and sampleBuffer those same two
  // statuses, where listed, don't clear it. Missing parameter sets say nothing against the codec.
  const struct {
    Failure failure;
    bool mayBeTheCodec;
  } cases[] = {
      {Failure::session(unavailable), false},
      {Failure::session(memory), false},
      {Failure::decode(unavailable), false},
      {Failure::decode(memory), false},
      {Failure::decode(-1), true},
      {Failure::decode(0), true},
      {Failure::session(platform::video::invalidDataStatus()), true},
      {Failure::formatDescription(unavailable), true},
      {Failure::formatDescription(0), true},
      {Failure::sampleBuffer(memory), true},
      {Failure::missingParameterSets(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.mayBeTheCodec(), c.mayBeTheCodec) << c.failure.what();
  // The text is compared exactly: the kind's name with the status in brackets, or the bare name
  // where there is no status.
  EXPECT_STREQ(Failure::decode(-1094995529).what(), "decode(-1094995529)");
  EXPECT_STREQ(Failure::formatDescription(0).what(), "formatDescription(0)");
  EXPECT_STREQ(Failure::missingParameterSets().what(), "missingParameterSets");
}

}  // namespace
