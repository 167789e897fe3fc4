#include "rfb/encoding/inflate_stream.h"

#include "rfb/native/inflate.h"
#include "rfb/rfb_error.h"

namespace rfb {
namespace {

int stopRequested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed); }

}  // namespace

void InflateStream::Free::operator()(cinflate_stream* handle) const { cinflate_free(handle); }

InflateStream::InflateStream() : stream_(cinflate_new()) {
  if (!stream_) throw RFBError::protocolError("Could not start zlib");
}

InflateStream::~InflateStream() = default;

void InflateStream::Result::Release::operator()(std::uint8_t* buffer) const { cinflate_release(buffer); }

InflateStream::Result InflateStream::inflate(platform::ByteView input, std::size_t limit,
                                            const std::atomic<bool>* stop) {
  std::lock_guard guard(lock_);
  if (!stream_) throw RFBError::protocolError("zlib stream is closed");
  std::uint8_t* output = nullptr;
  Result result;
  const auto status =
      cinflate_process(stream_.get(), input.data(), input.size(), limit, &output, &result.length_, &result.produced_,
                       stop != nullptr ? stopRequested : nullptr, const_cast<std::atomic<bool>*>(stop));
  if (status == -2) throw Stopped();
  if (status != 0) throw RFBError::protocolError("zlib data could not be inflated");
  result.buffer_.reset(output);
  return result;
}

}  // namespace rfb
