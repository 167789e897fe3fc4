// The encoder's side of the video layer: Annex B streams cut into NAL units, and x264
// sessions as the screen server opens them.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/video/annex_b.h"
#include "platform/video/compression.h"

namespace {

using platform::Bytes;
using platform::ByteView;
namespace video = platform::video;

// Copies every unit into bytes of its own, so that a whole stream's result can be compared by
// value with the expected lists.
std::vector<Bytes> unitsOf(const Bytes& stream) {
  std::vector<Bytes> out;
  for (const auto unit : video::annexBUnits(stream)) out.emplace_back(unit.begin(), unit.end());
  return out;
}

// A unit runs from the end of one start code to the zeros before the next. In the trailing-zeros
// case five zeros stand between 5 and the next 1: they are start code or padding, and the first
// unit is just 0x41, 5. The escaped run 0, 0, 3 is no start code, so its unit keeps all six bytes.
TEST(AnnexBTest, UnitsFollowThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
  };
  const std::vector<Case> cases = {
      {"four-byte codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {"three-byte codes", {0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x41, 3}, {{0x65, 1, 2}, {0x41, 3}}},
      {"both kinds mixed", {0, 0, 0, 1, 0x65, 9, 0, 0, 1, 0x65, 8, 0, 0, 0, 1, 0x06}, {{0x65, 9}, {0x65, 8}, {0x06}}},
      {"bytes before the first code are not a unit", {7, 7, 0, 0, 1, 0x41}, {{0x41}}},
      {"trailing zeros belong to no unit", {0, 0, 1, 0x41, 5, 0, 0, 0, 0, 0, 1, 0x41, 6, 0, 0}, {{0x41, 5}, {0x41, 6}}},
      {"an escaped zero run stays inside its unit", {0, 0, 1, 0x41, 0, 0, 3, 1, 2}, {{0x41, 0, 0, 3, 1, 2}}},
      {"empty units are left out", {0, 0, 1, 0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
      {"no start code, no unit", {0x41, 1, 2}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(unitsOf(test.stream), test.units);
  }
}

TEST(AnnexBTest, UnitsAreWrittenWithFourByteLengths) {
  // The byte already in the buffer must survive, since the units are appended. The first unit has
  // three bytes and gets the big-endian length 0, 0, 0, 3; the second has one byte, so its length
  // 0, 0, 0, 1 looks just like a start code.
  Bytes out{0xEE};
  video::appendLengthPrefixed(out, Bytes{0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x41});
  EXPECT_EQ(out, (Bytes{0xEE, 0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 1, 0x41}));
}

// A small picture whose gradient moves with `number`.
video::Picture gradient(int width, int height, int number) {
  // Luma stays between 16 and 215, which fits a byte: x + y + number = 450 gives 16 + 50 = 66.
  // Rows are addressed by stride, which need not equal the width.
  auto picture = std::make_shared<video::Nv12Picture>(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      picture->mutableLuma()[y * picture->lumaStride() + x] = static_cast<std::uint8_t>(16 + (x + y + number) % 200);
  }
  // NV12 has half as many chroma rows, each with `width` bytes of interleaved pairs; 128 is
  // neutral, so the picture is grey.
  for (int y = 0; y < height / 2; ++y) std::memset(picture->mutableChroma() + y * picture->chromaStride(), 128, width);
  return picture;
}

std::unique_ptr<video::CompressionSession> x264(int width, int height, int frameRate = 60) {
  std::unique_ptr<video::CompressionSession> session;
  // A failure is only recorded here, because a fatal assertion cannot be used in a function that
  // returns a value. The session may then be null.
  const auto status = video::CompressionSession::create({video::Codec::h264, width, height, 2'000'000, frameRate}, session);
  EXPECT_EQ(status, 0);
  return session;
}

TEST(CompressionSessionTest, EachPictureGivesItsOwnPacketWithItsPresentationTime) {
  auto session = x264(160, 96);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->parameterSets().size(), 2u);
  // The low five bits of an H.264 unit's first byte are its type.
  EXPECT_EQ(session->parameterSets()[0][0] & 0x1F, 7) << "SPS first";
  EXPECT_EQ(session->parameterSets()[1][0] & 0x1F, 8) << "then PPS";
  // At 60 pictures a second this runs through picture 60, one second in, and only picture 0 may be
  // a keyframe.
  for (int number = 0; number < 61; ++number) {
    video::CompressedSample sample;
    const std::int64_t shownAt = number * (video::CompressionSession::kClockRate / 60);
    ASSERT_EQ(session->encode(gradient(160, 96, number), shownAt, false, sample), 0);
    // Each call must deliver its packet at once; an encoder that looked ahead or reordered
    // pictures would return some calls empty.
    ASSERT_FALSE(sample.data.empty()) << "picture " << number << " held back";
    EXPECT_EQ(sample.presentationTime, shownAt);
    EXPECT_EQ(sample.keyframe, number == 0) << "picture " << number;
  }
  video::CompressedSample forced;
  // The third argument asks for a keyframe at a point where the loop above shows none comes by
  // itself.
  ASSERT_EQ(session->encode(gradient(160, 96, 61), 61 * (video::CompressionSession::kClockRate / 60), true, forced), 0);
  EXPECT_TRUE(forced.keyframe);
}

TEST(CompressionSessionTest, ThePictureMustHaveTheSessionsSize) {
  auto session = x264(160, 96);
  ASSERT_TRUE(session);
  video::CompressedSample sample;
  // Two pixels too wide, then no picture at all: both are reported through the status, and neither
  // may spoil the session for the valid picture that follows.
  EXPECT_NE(session->encode(gradient(162, 96, 0), 0, false, sample), 0);
  EXPECT_NE(session->encode(nullptr, 0, false, sample), 0);
  EXPECT_EQ(session->encode(gradient(160, 96, 0), 0, false, sample), 0) << "the session is still usable";
}

TEST(CompressionSessionTest, SettingsOutsideTheirRangeAreRefused) {
  // Each row breaks one rule and is otherwise valid: zero width, odd width, zero bitrate, zero
  // frame rate.
  const std::vector<video::CompressionSettings> refused = {
      {video::Codec::h264, 0, 96, 1'000'000, 60},
      {video::Codec::h264, 161, 96, 1'000'000, 60},
      {video::Codec::h264, 160, 96, 0, 60},
      {video::Codec::h264, 160, 96, 1'000'000, 0},
  };
  for (const auto& settings : refused) {
    std::unique_ptr<video::CompressionSession> session;
    EXPECT_NE(video::CompressionSession::create(settings, session), 0);
    EXPECT_FALSE(session);
  }
  auto session = x264(160, 96);
  // A refused bitrate must leave the session able to take a valid one.
  EXPECT_NE(session->setBitrate(0), 0);
  EXPECT_EQ(session->setBitrate(500'000), 0);
}

TEST(CompressionSessionTest, HEVCNeedsAHardwareEncoder) {
  bool renderNode = false;
  // DRM render nodes have minor numbers from 128 to 191. Where one exists a hardware encoder may
  // be present, and a refusal could not be expected.
  for (int minor = 128; minor < 192; ++minor)
    renderNode = renderNode || std::filesystem::exists("/dev/dri/renderD" + std::to_string(minor));
  if (renderNode) GTEST_SKIP() << "this machine has a DRM render node";
  std::unique_ptr<video::CompressionSession> session;
  EXPECT_NE(video::CompressionSession::create({video::Codec::hevc, 160, 96, 1'000'000, 60}, session), 0);
  EXPECT_FALSE(session);
}

}  // namespace
