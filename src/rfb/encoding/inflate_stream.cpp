#include "rfb/encoding/inflate_stream.h"

#include <cstring>

#include "rfb/native/inflate.h"
#include "rfb/rfb_error.h"

namespace rfb {

void InflateStream::Free::operator()(cinflate_stream* handle) const { cinflate_free(handle); }

InflateStream::InflateStream() : stream_(cinflate_new()) {
  if (!stream_) throw RFBError::protocolError("Could not start zlib");
}

InflateStream::~InflateStream() = default;

InflateStream::Result InflateStream::inflate(platform::ByteView input, std::size_t limit) {
  std::lock_guard guard(lock_);
  if (!stream_) throw RFBError::protocolError("zlib stream is closed");
  std::uint8_t* output = nullptr;
  std::size_t length = 0;
  Result result;
  if (cinflate_process(stream_.get(), input.data(), input.size(), limit, &output, &length, &result.produced) != 0)
    throw RFBError::protocolError("zlib data could not be inflated");
  std::unique_ptr<std::uint8_t, decltype(&cinflate_release)> owned(output, &cinflate_release);
  result.bytes.assign(output, output + length);
  return result;
}

}  // namespace rfb
