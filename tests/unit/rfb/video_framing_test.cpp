/*
 * Checks how H.264 pictures are cut into NAL units and joined again, how a codec is recognised
 * from encoding numbers and first bytes, and how stream options travel as encoding numbers. A
 * picture goes from hex text to bytes, through the splitter into views, and back through the
 * joiner, which must give the same bytes. The larger codec and option tests are tables whose rows
 * all run through the same call. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "rfb/encoding/h264_payload.h"
#include "rfb/encoding/video_codec.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_error.h"
#include "rfb/video_stream_options.h"
#include "support/hex.h"

namespace {

using platform::Bytes;
using platform::ByteView;
using rfb::RFBVideoCodec;
using rfb::VideoStreamOptions;
using testing_support::fromHex;
using Resolution = VideoStreamOptions::Resolution;
using FrameRate = VideoStreamOptions::FrameRate;
using ParameterSet = RFBVideoCodec::ParameterSet;

// The units are views into the picture, which must outlive them. Copying gives owned bytes that
// compare with literals and suit the other avcc overload.
std::vector<Bytes> copies(const std::vector<ByteView>& units) {
  std::vector<Bytes> out;
  for (const auto unit : units) out.emplace_back(unit.begin(), unit.end());
  return out;
}

TEST(H264Payload, SplitsAndJoins) {
  // Each unit follows a four-byte big-endian length: 00 00 00 02 takes AA BB, then 00 00 00 01
  // takes CC.
  const auto picture = fromHex("00 00 00 02 AA BB 00 00 00 01 CC");
  const auto units = rfb::H264Payload::nalUnits(picture);
  EXPECT_EQ(copies(units), (std::vector<Bytes>{{0xAA, 0xBB}, {0xCC}}));
  EXPECT_EQ(rfb::H264Payload::avcc(units), picture);
  EXPECT_EQ(rfb::H264Payload::avcc(copies(units)), picture);
  // No bytes at all means no units and is no error, though a lone byte is refused below.
  EXPECT_TRUE(rfb::H264Payload::nalUnits(ByteView{}).empty());
  EXPECT_TRUE(rfb::H264Payload::avcc(std::vector<Bytes>{}).empty());
}

TEST(H264Payload, RejectsOverrunningLengths) {
  // A picture must end exactly where a unit ends. In the second row two bytes are left after AA,
  // too few for a length. A length of zero is refused with the overrun text, and FF FF FF FF has
  // to be read as unsigned.
  const std::pair<const char*, const char*> cases[] = {
      {"00 00 00 02 AA", "H.264 NAL of 2 bytes overruns the picture"},
      {"00 00 00 01 AA 00 00", "H.264 picture ends inside a NAL length"},
      {"00 00 00 00", "H.264 NAL of 0 bytes overruns the picture"},
      {"00 00 00 01 AA 00 00 00 00", "H.264 NAL of 0 bytes overruns the picture"},
      {"FF FF FF FF AA", "H.264 NAL of 4294967295 bytes overruns the picture"},
      {"AA", "H.264 picture ends inside a NAL length"},
  };
  for (const auto& [hex, text] : cases) {
    const auto picture = fromHex(hex);
    try {
      rfb::H264Payload::nalUnits(picture);
      // Without this, a bad picture that is accepted would pass unnoticed.
      ADD_FAILURE() << "accepted " << hex;
    } catch (const rfb::RFBError& error) {
      EXPECT_EQ(error, rfb::RFBError::protocolError(text)) << hex;
    }
  }
}

TEST(H264Payload, NalType) {
  // The type is the low five bits of the first byte: 0x67 & 0x1F is 7, 0x68 gives 8 and 0x65 gives
  // 5. An empty unit has type 0.
  EXPECT_EQ(rfb::H264Payload::type(fromHex("67 42")), rfb::H264Payload::spsType);
  EXPECT_EQ(rfb::H264Payload::type(fromHex("68")), rfb::H264Payload::ppsType);
  EXPECT_EQ(rfb::H264Payload::type(fromHex("65")), 5);
  EXPECT_EQ(rfb::H264Payload::type(Bytes{}), 0);
}

TEST(RFBVideoCodec, Vocabulary) {
  const RFBVideoCodec h264 = RFBVideoCodec::h264;
  const RFBVideoCodec hevc = RFBVideoCodec::hevc;
  EXPECT_EQ(h264.name(), "H.264");
  EXPECT_EQ(hevc.name(), "H.265");
  EXPECT_EQ(h264.rawValue(), "h264");
  EXPECT_EQ(hevc.encoding(), 0x51564835);
  EXPECT_EQ(RFBVideoCodec::fromEncoding(0x51564832), h264);
  EXPECT_EQ(RFBVideoCodec::fromEncoding(0x51564835), hevc);
  EXPECT_EQ(RFBVideoCodec::fromEncoding(-239), std::nullopt);
  EXPECT_EQ(RFBVideoCodec::fromRawValue("hevc"), hevc);
  // The lookup takes the raw value "h264", not the display name.
  EXPECT_EQ(RFBVideoCodec::fromRawValue("H.264"), std::nullopt);
  // Begin and end come from two calls, which works only while both refer to the same storage. The
  // order of the sets is checked too.
  EXPECT_EQ(std::vector(h264.requiredParameterSets().begin(), h264.requiredParameterSets().end()),
            (std::vector{ParameterSet::sps, ParameterSet::pps}));
  EXPECT_EQ(std::vector(hevc.requiredParameterSets().begin(), hevc.requiredParameterSets().end()),
            (std::vector{ParameterSet::vps, ParameterSet::sps, ParameterSet::pps}));
}

TEST(RFBVideoCodec, ParameterSetOfFirstByte) {
  // H.265 keeps its type in bits 1 to 6, so 0x40 >> 1 is 32, a VPS. H.264 uses the low five bits,
  // so 0x67 and 0x27 are both type 7 despite different upper bits.
  const std::tuple<RFBVideoCodec, std::uint8_t, std::optional<ParameterSet>> cases[] = {
      {RFBVideoCodec::hevc, 0x40, ParameterSet::vps}, {RFBVideoCodec::hevc, 0x42, ParameterSet::sps},
      {RFBVideoCodec::hevc, 0x44, ParameterSet::pps}, {RFBVideoCodec::hevc, 0x26, std::nullopt},
      {RFBVideoCodec::hevc, 0x28, std::nullopt},      {RFBVideoCodec::hevc, 0x67, std::nullopt},
      {RFBVideoCodec::h264, 0x67, ParameterSet::sps}, {RFBVideoCodec::h264, 0x68, ParameterSet::pps},
      {RFBVideoCodec::h264, 0x27, ParameterSet::sps}, {RFBVideoCodec::h264, 0x65, std::nullopt},
      {RFBVideoCodec::h264, 0x40, std::nullopt},
  };
  for (const auto& [codec, first, expected] : cases) {
    // The cast prints the byte as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(codec.parameterSet(Bytes{first, 0x01}), expected) << codec.name() << " " << int(first);
  }
  EXPECT_EQ(RFBVideoCodec(RFBVideoCodec::h264).parameterSet(Bytes{}), std::nullopt);
  EXPECT_EQ(RFBVideoCodec(RFBVideoCodec::hevc).parameterSet(Bytes{}), std::nullopt);
}

TEST(VideoStreamOptions, ReadFromEncodings) {
  const std::int32_t qvr = rfb::RFBEncoding::zezudazudoResolutionBase;
  const std::int32_t qvf = rfb::RFBEncoding::zezudazudoFrameRateBase;
  // A value is its base plus a small number. In the second row 4 (hd) is replaced by the later 1
  // (native). Unknown numbers such as 45 leave an earlier valid choice alone, and with no valid
  // one the defaults stay: automatic and 60.
  const std::tuple<std::vector<std::int32_t>, Resolution, FrameRate> cases[] = {
      {{}, Resolution::automatic, FrameRate::fps60},
      {{qvr + 4, qvf + 30, qvr + 1}, Resolution::native, FrameRate::fps30},
      {{qvf + 120, qvf + 45}, Resolution::automatic, FrameRate::fps120},
      {{qvr + 7}, Resolution::automatic, FrameRate::fps60},
      {{qvr + 3, qvr + 5, qvr + 255}, Resolution::fullHD, FrameRate::fps60},
      {{qvf + 0, qvf + 255, qvf + 256}, Resolution::automatic, FrameRate::fps60},
      {{16, qvr + 2, -239, qvf + 60, rfb::RFBEncoding::zezudazudoH264}, Resolution::qhd, FrameRate::fps60},
      {{qvr - 1, qvf - 30}, Resolution::automatic, FrameRate::fps60},
  };
  for (const auto& [encodings, resolution, frameRate] : cases) {
    EXPECT_EQ(VideoStreamOptions(encodings), VideoStreamOptions(resolution, frameRate))
        << testing::PrintToString(encodings);
  }
}

TEST(VideoStreamOptions, AnnouncesAndReadsBack) {
  // The resolution comes first, ending in 03 for fullHD, then the rate, ending in 0x78, which is
  // 120.
  EXPECT_EQ(VideoStreamOptions(Resolution::fullHD, FrameRate::fps120).encodings(),
            (std::array<std::int32_t, 2>{0x51565203, 0x51564678}));
  for (const auto resolution : VideoStreamOptions::allResolutions) {
    for (const auto rate : VideoStreamOptions::allFrameRates) {
      const VideoStreamOptions options(resolution, rate);
      EXPECT_EQ(VideoStreamOptions(options.encodings()), options);
    }
  }
}

TEST(VideoStreamOptions, RawValuesAndMaxima) {
  EXPECT_EQ(VideoStreamOptions::resolutionFromRawValue(4), Resolution::hd);
  EXPECT_EQ(VideoStreamOptions::resolutionFromRawValue(5), std::nullopt);
  EXPECT_EQ(VideoStreamOptions::resolutionFromRawValue(-1), std::nullopt);
  EXPECT_EQ(VideoStreamOptions::frameRateFromRawValue(120), FrameRate::fps120);
  EXPECT_EQ(VideoStreamOptions::frameRateFromRawValue(90), std::nullopt);
  EXPECT_EQ(VideoStreamOptions::maximumDimensions(Resolution::qhd), std::pair(2560, 1440));
  EXPECT_EQ(VideoStreamOptions::maximumDimensions(Resolution::fullHD), std::pair(1920, 1080));
  EXPECT_EQ(VideoStreamOptions::maximumDimensions(Resolution::hd), std::pair(1280, 720));
  // These two have no fixed limit, so there is no pair to return.
  EXPECT_EQ(VideoStreamOptions::maximumDimensions(Resolution::native), std::nullopt);
  EXPECT_EQ(VideoStreamOptions::maximumDimensions(Resolution::automatic), std::nullopt);
}

}  // namespace
