/*
 * Runs one zlib stream across calls and recycles its output buffer. A call takes the spare buffer,
 * lets cinflate_process fill or replace it, and hands it to the Result, whose deleter puts it
 * back. The stream and the spare have separate locks, so a result can be released while another
 * call inflates.
 */
#include "rfb/encoding/inflate_stream.h"

#include <utility>

#include "rfb/native/inflate.h"
#include "rfb/rfb_error.h"

namespace rfb {
namespace {

// Adapts the flag to the C callback. Relaxed order is enough because the flag publishes no other
// data.
int stopRequested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed); }

}  // namespace

struct InflateStream::Spare {
  struct Release {
    void operator()(std::uint8_t* buffer) const { cinflate_release(buffer); }
  };
  std::mutex lock;
  std::unique_ptr<std::uint8_t, Release> buffer;
  std::size_t capacity = 0;
};

void InflateStream::Free::operator()(cinflate_stream* handle) const { cinflate_free(handle); }

InflateStream::InflateStream() : stream_(cinflate_new()), spare_(std::make_shared<Spare>()) {
  if (!stream_) throw RFBError::protocolError("Could not start zlib");
}

InflateStream::~InflateStream() = default;

void InflateStream::Result::Release::operator()(std::uint8_t* buffer) const {
  // The buffer is freed instead when the stream is gone or another result has already filled the
  // slot.
  if (const auto slot = spare.lock()) {
    std::lock_guard guard(slot->lock);
    if (!slot->buffer) {
      slot->buffer.reset(buffer);
      slot->capacity = capacity;
      return;
    }
  }
  cinflate_release(buffer);
}

InflateStream::Result InflateStream::inflate(platform::ByteView input, std::size_t limit,
                                            const std::atomic<bool>* stop) {
  std::lock_guard guard(lock_);
  if (!stream_) throw RFBError::protocolError("zlib stream is closed");
  std::uint8_t* output = nullptr;
  std::size_t capacity = 0;
  {
    std::lock_guard spareGuard(spare_->lock);
    // Emptying the slot keeps two live results from sharing one buffer; a call that finds it empty
    // starts with null and capacity 0.
    output = spare_->buffer.release();
    capacity = std::exchange(spare_->capacity, 0);
  }
  Result result;
  const auto status = cinflate_process(stream_.get(), input.data(), input.size(), limit, &output, &capacity,
                                       &result.length_, &result.produced_, stop != nullptr ? stopRequested : nullptr,
                                       const_cast<std::atomic<bool>*>(stop));
  if (status == -2) throw Stopped();
  if (status != 0) throw RFBError::protocolError("zlib data could not be inflated");
  // The capacity travels in the deleter so that it returns to the slot together with the buffer.
  result.buffer_ = std::unique_ptr<std::uint8_t, Result::Release>(output, Result::Release{spare_, capacity});
  return result;
}

}  // namespace rfb
