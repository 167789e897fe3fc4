#pragma once

// A FIFO of bytes: appended at the back, taken from the front without moving what stays
// behind on every take. The consumed prefix is dropped once it outweighs the rest, so a
// steady producer and consumer move each byte a bounded number of times.

#include <algorithm>
#include <cstddef>

#include "platform/bytes.h"

namespace tunnel {

class ByteQueue {
 public:
  std::size_t size() const { return buffer_.size() - head_; }
  bool empty() const { return size() == 0; }

  void append(platform::ByteView bytes) {
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
    }
    platform::append(buffer_, bytes);
  }

  platform::ByteView front(std::size_t maximum) const {
    return platform::ByteView(buffer_).subspan(head_, std::min(maximum, size()));
  }

  void drop(std::size_t count) {
    head_ += std::min(count, size());
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAt && head_ >= buffer_.size() / 2) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  platform::Bytes take(std::size_t maximum) {
    const auto bytes = front(maximum);
    platform::Bytes out(bytes.begin(), bytes.end());
    drop(out.size());
    return out;
  }

  void clear() {
    buffer_.clear();
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAt = 64 * 1024;

  platform::Bytes buffer_;
  std::size_t head_ = 0;
};

}  // namespace tunnel
