#include "rfb/encoding/inflate_stream.h"

#include "rfb/native/inflate.h"
#include "rfb/rfb_error.h"

namespace rfb {

void InflateStream::Free::operator()(cinflate_stream* handle) const { cinflate_free(handle); }

InflateStream::InflateStream() : stream_(cinflate_new()) {
  if (!stream_) throw RFBError::protocolError("Could not start zlib");
}

InflateStream::~InflateStream() = default;

void InflateStream::Result::Release::operator()(std::uint8_t* buffer) const { cinflate_release(buffer); }

InflateStream::Result InflateStream::inflate(platform::ByteView input, std::size_t limit) {
  std::lock_guard guard(lock_);
  if (!stream_) throw RFBError::protocolError("zlib stream is closed");
  std::uint8_t* output = nullptr;
  Result result;
  if (cinflate_process(stream_.get(), input.data(), input.size(), limit, &output, &result.length_,
                       &result.produced_) != 0)
    throw RFBError::protocolError("zlib data could not be inflated");
  result.buffer_.reset(output);
  return result;
}

}  // namespace rfb
