/*
 * Records the bytes a client reads, splits them into updates and turns their video into files that
 * FFmpeg's tools can judge. RecordingStream gathers the bytes while the session runs; updatesOf
 * parses the copy afterwards, and writeAnnexB saves the video rectangles for decoderComplaints and
 * probedStream. Both of these run their tool through output, which leaves a log beside the video
 * file.
 */
#include "integration/server/server_stream.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rfb/big_endian.h"
#include "rfb/rfb_encoding.h"
#include "support/child_process.h"

namespace testing_support::server_stream {

boost::asio::awaitable<Bytes> RecordingStream::read(std::size_t maxLength) {
  Bytes got = co_await inner_->read(maxLength);
  // The lock is taken inside keep, after the await, so it is not held while the coroutine is
  // suspended.
  keep(got);
  co_return got;
}

void RecordingStream::keep(platform::ByteView bytes) {
  std::lock_guard lock(mutex_);
  platform::append(received_, bytes);
}

std::vector<std::vector<Rectangle>> updatesOf(const Bytes& stream) {
  std::size_t at = 12 + 2 + 4;  // version, the security list of one, the result
  // ServerInit has 20 bytes of size and pixel format, then the name's length and the name. With a
  // name of 6 bytes the messages start at 18 + 24 + 6 = 48.
  const auto nameLength = rfb::u32(stream, at + 20);
  at += 24 + nameLength;
  std::vector<std::vector<Rectangle>> updates;
  while (at + 4 <= stream.size()) {
    // Clipboard text from the desktop, between the updates.
    if (stream[at] == 3) {
      if (at + 8 > stream.size()) return updates;
      at += 8 + rfb::u32(stream, at + 4);
      continue;
    }
    if (stream[at] != 0) throw std::runtime_error("message type " + std::to_string(stream[at]));
    const int count = rfb::u16(stream, at + 2);
    std::size_t next = at + 4;
    std::vector<Rectangle> update;
    for (int i = 0; i < count; ++i) {
      // The stream may stop in the middle of an update, which is then dropped whole, along with
      // its rectangles already parsed.
      if (next + 12 > stream.size()) return updates;
      Rectangle rectangle;
      rectangle.x = rfb::u16(stream, next);
      rectangle.y = rfb::u16(stream, next + 2);
      rectangle.width = rfb::u16(stream, next + 4);
      rectangle.height = rfb::u16(stream, next + 6);
      rectangle.encoding = static_cast<std::int32_t>(rfb::u32(stream, next + 8));
      next += 12;
      if (rectangle.encoding == rfb::RFBEncoding::zezudazudoH264) {
        // Four bytes of length, which do not count the flag byte after them, then the units: a
        // length of 100 moves on by 105.
        if (next + 5 > stream.size()) return updates;
        const auto length = rfb::u32(stream, next);
        if (next + 5 + length > stream.size()) return updates;
        rectangle.keyframe = stream[next + 4] == 1;
        rectangle.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(next + 5),
                              stream.begin() + static_cast<std::ptrdiff_t>(next + 5 + length));
        next += 5 + length;
      }
      // Cursor images of the desktop: their pixels follow, with a scale or a mask.
      const std::size_t pixels = static_cast<std::size_t>(rectangle.width) * rectangle.height * 4;
      if (rectangle.encoding == rfb::RFBEncoding::zezudazudoAlphaCursor) next += 1 + pixels;
      if (rectangle.encoding == rfb::RFBEncoding::cursor) {
        // The mask has one bit a pixel, each row padded to whole bytes: 18 x 10 pixels take 720
        // bytes and a mask of 3 x 10.
        next += pixels + static_cast<std::size_t>((rectangle.width + 7) / 8) * rectangle.height;
      }
      if (next > stream.size()) return updates;
      update.push_back(std::move(rectangle));
    }
    updates.push_back(std::move(update));
    at = next;
  }
  return updates;
}

Bytes annexB(const Bytes& lengthPrefixed) {
  Bytes out;
  std::size_t at = 0;
  while (at + 4 <= lengthPrefixed.size()) {
    const auto length = rfb::u32(lengthPrefixed, at);
    // The start code replaces the four length bytes, so the size stays the same: 00 00 00 05
    // before five bytes becomes 00 00 00 01.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), lengthPrefixed.begin() + static_cast<std::ptrdiff_t>(at + 4),
               lengthPrefixed.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return out;
}

void writeAnnexB(const std::string& path, const std::vector<const Rectangle*>& pictures) {
  std::ofstream out(path, std::ios::binary);
  for (const auto* picture : pictures) {
    const auto units = annexB(picture->data);
    out.write(reinterpret_cast<const char*>(units.data()), static_cast<std::streamsize>(units.size()));
  }
}

std::string decoderComplaints(const std::string& file) {
  const auto decoded = output({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}, file + ".ffmpeg");
  // A failed run gives text even if it printed nothing, so an empty result also means exit status
  // 0.
  return decoded.first == 0 ? decoded.second : "exit status " + std::to_string(decoded.first) + ": " + decoded.second;
}

std::string probedStream(const std::string& file) {
  return output({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                 "stream=codec_name,width,height,has_b_frames", "-of", "csv=p=0", file},
                file + ".stream")
      .second;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::pair<int, std::string> output(std::vector<std::string> argv, const std::string& log,
                                   std::chrono::milliseconds limit) {
  testing_support::ChildProcess program(std::move(argv), log);
  const int status = program.wait(limit);
  return {status, readFile(log)};
}

}  // namespace testing_support::server_stream
