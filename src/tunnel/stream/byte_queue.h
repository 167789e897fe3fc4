#pragma once

// A FIFO of bytes: appended at the back, taken from the front. Bytes sit in chunks as they
// were written (small writes share a chunk), so taking from the front never moves what
// stays behind and no single call costs more than the bytes it hands out.

#include <algorithm>
#include <cstddef>
#include <deque>

#include "platform/bytes.h"

namespace tunnel {

class ByteQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(platform::ByteView bytes) {
    if (bytes.empty()) return;
    if (!chunks_.empty() && chunks_.back().size() + bytes.size() <= kSmallChunk) {
      platform::append(chunks_.back(), bytes);
    } else if (bytes.size() < kSmallChunk) {
      // Room for the small writes that follow, so the chunk never moves as it fills.
      chunks_.emplace_back().reserve(kSmallChunk);
      platform::append(chunks_.back(), bytes);
    } else {
      chunks_.emplace_back(bytes.begin(), bytes.end());
    }
    size_ += bytes.size();
  }

  // Appends up to `maximum` bytes from the front to `out` without removing them.
  std::size_t copyFront(std::size_t maximum, platform::Bytes& out) const {
    std::size_t copied = 0;
    std::size_t offset = offset_;
    for (auto chunk = chunks_.begin(); chunk != chunks_.end() && copied < maximum; ++chunk, offset = 0) {
      const auto n = std::min(chunk->size() - offset, maximum - copied);
      out.insert(out.end(), chunk->begin() + static_cast<std::ptrdiff_t>(offset),
                 chunk->begin() + static_cast<std::ptrdiff_t>(offset + n));
      copied += n;
    }
    return copied;
  }

  void drop(std::size_t count) {
    count = std::min(count, size_);
    size_ -= count;
    while (count > 0) {
      const auto left = chunks_.front().size() - offset_;
      if (count < left) {
        offset_ += count;
        return;
      }
      count -= left;
      chunks_.pop_front();
      offset_ = 0;
    }
  }

  platform::Bytes take(std::size_t maximum) {
    platform::Bytes out;
    out.reserve(std::min(maximum, size_));
    drop(copyFront(maximum, out));
    return out;
  }

  void clear() {
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
  }

 private:
  static constexpr std::size_t kSmallChunk = 16 * 1024;

  std::deque<platform::Bytes> chunks_;
  std::size_t offset_ = 0;  // bytes of the front chunk already taken
  std::size_t size_ = 0;
};

}  // namespace tunnel
