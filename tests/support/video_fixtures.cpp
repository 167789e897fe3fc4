/*
 * Encodes a synthetic ffmpeg pattern as H.264 or HEVC and turns the byte stream into one
 * length-prefixed buffer per picture. encodeTestVideo() runs the encoder, reads its file back and
 * hands it to picturesFromAnnexB(), which cuts at the access unit delimiters the encoder was told
 * to insert. nalUnitsOf() undoes the length prefixing, and ReferenceFrames decodes the same file
 * through a pipe to raw pixels, so the file must still exist when one is made.
 */
#include "support/video_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/child_process.h"

namespace testing_support {

namespace {

// Returns an empty string on success; otherwise the status and the whole log, which become the
// text of the caller's exception.
std::string run(const std::vector<std::string>& argv, const std::string& log) {
  ChildProcess process(argv, log);
  const int status = process.wait(std::chrono::minutes(5));
  if (status != 0) {
    std::ifstream in(log);
    return "ffmpeg failed (status " + std::to_string(status) + "): " +
           std::string(std::istreambuf_iterator<char>(in), {});
  }
  return {};
}

// H.264 keeps the type in the low five bits of the first byte, HEVC in the six bits above the
// lowest: 0x67 is H.264 type 7, 0x46 is HEVC type 35. The -1 for an empty unit matches no real
// type.
int nalType(platform::ByteView unit, VideoCodec codec) {
  if (unit.empty()) return -1;
  return codec == VideoCodec::h264 ? (unit[0] & 0x1F) : ((unit[0] >> 1) & 0x3F);
}

}  // namespace

EncodedVideo encodeTestVideo(VideoCodec codec, int width, int height, int frames, const std::string& directory,
                             int keyframeInterval) {
  EncodedVideo video;
  video.codec = codec;
  video.width = width;
  video.height = height;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string interval = std::to_string(keyframeInterval);
  const bool h264 = codec == VideoCodec::h264;
  // The frame count is not part of the name, so an encode in the same directory that differs only
  // in that overwrites this file.
  video.path = directory + "/" + size + "-" + interval + (h264 ? ".h264" : ".hevc");
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", "testsrc2=size=" + size + ":rate=30", "-frames:v", std::to_string(frames),
                                   "-pix_fmt", "yuv420p"};
  // Both encoders run without B-frames, so pictures come out in display order, and both streams
  // get the delimiters (aud=insert) that the splitting below depends on.
  if (h264) {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g",
                             interval, "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                             "bframes=0:keyint=" + interval + ":log-level=error", "-bsf:v",
                             "hevc_metadata=aud=insert", "-f", "hevc"});
  }
  argv.push_back(video.path);
  if (const std::string failure = run(argv, video.path + ".log"); !failure.empty())
    throw std::runtime_error(failure);
  std::ifstream in(video.path, std::ios::binary);
  const platform::Bytes stream((std::istreambuf_iterator<char>(in)), {});
  video.pictures = picturesFromAnnexB(stream, codec);
  // One picture per requested frame is what lets a test match pictures to frames by index, so any
  // other count is an error.
  if (video.pictures.size() != static_cast<std::size_t>(frames))
    throw std::runtime_error(video.path + " split into " + std::to_string(video.pictures.size()) + " pictures");
  return video;
}

std::vector<platform::Bytes> picturesFromAnnexB(platform::ByteView stream, VideoCodec codec) {
  // Units start after each 00 00 01; a unit ends where the next start code (with the zero
  // byte of a four-byte one) begins.
  std::vector<platform::ByteView> units;
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (start != std::string::npos) {
        // Zeros before a start code are not part of the unit, which cannot itself end in a zero
        // byte. In 00 00 01 09 10 00 00 00 01 the second code is found at index 6, end moves back
        // to 5, and the unit is 09 10.
        std::size_t end = i;
        while (end > start && stream[end - 1] == 0) --end;
        units.push_back(stream.subspan(start, end - start));
      }
      start = i + 3;
      i += 2;
    }
  }
  // The last unit has no start code after it and runs to the end of the stream.
  if (start != std::string::npos && start < stream.size()) units.push_back(stream.subspan(start));

  // The delimiter's unit type in each codec. Delimiters only mark where a picture begins and are
  // left out of the result; a stream without them would come back as one picture.
  const int delimiter = codec == VideoCodec::h264 ? 9 : 35;
  std::vector<platform::Bytes> pictures;
  std::vector<platform::Bytes> current;
  for (const auto unit : units) {
    if (nalType(unit, codec) == delimiter) {
      if (!current.empty()) pictures.push_back(lengthPrefixed(current));
      current.clear();
      continue;
    }
    current.emplace_back(unit.begin(), unit.end());
  }
  // No delimiter follows the last picture, so it is closed here.
  if (!current.empty()) pictures.push_back(lengthPrefixed(current));
  return pictures;
}

std::vector<platform::Bytes> nalUnitsOf(platform::ByteView picture) {
  std::vector<platform::Bytes> units;
  std::size_t at = 0;
  while (at + 4 <= picture.size()) {
    const std::size_t n = (std::size_t{picture[at]} << 24) | (std::size_t{picture[at + 1]} << 16) |
                          (std::size_t{picture[at + 2]} << 8) | picture[at + 3];
    at += 4;
    // Subtracting from the size, rather than adding n to at, cannot overflow, since at is at most
    // the size here. A unit cut short ends the walk, and the whole units before it are still
    // returned.
    if (n > picture.size() - at) break;
    units.emplace_back(picture.begin() + static_cast<std::ptrdiff_t>(at),
                       picture.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return units;
}

platform::Bytes lengthPrefixed(const std::vector<platform::Bytes>& units) {
  platform::Bytes out;
  for (const auto& unit : units) {
    // Four bytes, highest first: a unit of 300 bytes is preceded by 00 00 01 2c.
    const auto n = static_cast<std::uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// A BGRA frame takes four bytes a pixel with no padding, so 64x48 gives 12288 bytes, the amount
// next() reads each time.
ReferenceFrames::ReferenceFrames(const EncodedVideo& video)
    : frameBytes_(static_cast<std::size_t>(video.width) * static_cast<std::size_t>(video.height) * 4) {
  // One thread, so that ffmpeg's decoder cannot reorder or drop anything.
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + video.path +
                              "' -pix_fmt bgra -f rawvideo -";
  pipe_ = popen(command.c_str(), "r");
  if (pipe_ == nullptr) throw std::runtime_error("could not start " + command);
}

ReferenceFrames::~ReferenceFrames() {
  if (pipe_ != nullptr) pclose(pipe_);
}

platform::Bytes ReferenceFrames::next() {
  platform::Bytes frame(frameBytes_);
  // fread waits until a whole frame has come or the pipe ends, so an empty result means no more
  // frames, or that ffmpeg failed.
  if (pipe_ == nullptr || std::fread(frame.data(), 1, frame.size(), pipe_) != frame.size()) return {};
  return frame;
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zez-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  listed_ = Leftover::path(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The folder stays listed until this body is done, as listed_ is destroyed after it.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
