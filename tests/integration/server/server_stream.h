#pragma once

// Taking apart what a screen server sent, as the client read it: the updates and their
// rectangles, the video as an Annex B file for FFmpeg, and the programs that check it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "rfb/byte_stream.h"

namespace testing_support::server_stream {

using platform::Bytes;

// Keeps a copy of everything the client reads, for taking the stream apart afterwards.
class RecordingStream : public rfb::ByteStream {
 public:
  explicit RecordingStream(std::shared_ptr<rfb::ByteStream> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Bytes> read(std::size_t maxLength) override;
  boost::asio::awaitable<void> write(Bytes data) override { return inner_->write(std::move(data)); }
  void close() override { inner_->close(); }
  Bytes received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void keep(platform::ByteView bytes);
  std::shared_ptr<rfb::ByteStream> inner_;
  mutable std::mutex mutex_;
  Bytes received_;
};

struct Rectangle {
  int x = 0, y = 0, width = 0, height = 0;
  std::int32_t encoding = 0;
  bool keyframe = false;
  Bytes data;  // a video rectangle's length-prefixed units
};

// The updates of a server stream that holds only the handshake, FramebufferUpdates of video
// and header-only rectangles, the last one perhaps cut off.
std::vector<std::vector<Rectangle>> updatesOf(const Bytes& stream);
Bytes annexB(const Bytes& lengthPrefixed);
// The video pictures in order, written as one Annex B file.
void writeAnnexB(const std::string& path, const std::vector<const Rectangle*>& pictures);

// FFmpeg's complaints on decoding an Annex B file; empty when it decodes cleanly.
std::string decoderComplaints(const std::string& file);
// "codec,width,height,has_b_frames" and a line feed, as ffprobe reports the file's video.
std::string probedStream(const std::string& file);

std::string readFile(const std::string& path);
// A program's exit status and everything it printed.
std::pair<int, std::string> output(std::vector<std::string> argv, const std::string& log,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace testing_support::server_stream
