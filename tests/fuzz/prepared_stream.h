#pragma once

// A byte stream that gives a fuzz input as the far end's bytes, in pieces of the size the
// input chose, and then ends; what is written to it is dropped.

#include <algorithm>
#include <cstddef>

#include "rfb/byte_stream.h"

namespace fuzzing {

class PreparedStream : public rfb::ByteStream {
 public:
  PreparedStream(platform::Bytes data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}

  boost::asio::awaitable<platform::Bytes> read(std::size_t maxLength) override {
    if (closed_ || at_ == data_.size()) co_return platform::Bytes{};
    const auto count = std::min({maxLength, piece_, data_.size() - at_});
    platform::Bytes chunk(data_.begin() + static_cast<std::ptrdiff_t>(at_),
                          data_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += count;
    co_return chunk;
  }
  boost::asio::awaitable<void> write(platform::Bytes) override { co_return; }
  void close() override { closed_ = true; }

 private:
  platform::Bytes data_;
  std::size_t piece_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

}  // namespace fuzzing
