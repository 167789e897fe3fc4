#pragma once

// The persistent zlib stream of one compressed encoding (zlib or ZRLE) in one client
// session: the server compresses all rectangles of an encoding as a single zlib stream and
// flushes it at the end of each rectangle.

#include <atomic>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/bytes.h"

struct cinflate_stream;

namespace rfb {

class InflateStream {
 public:
  // The buffer of the last result, kept for the next call once that result is gone: fresh
  // megabytes for every rectangle would cost a page fault every 4 KiB. Shared with the
  // results, which may outlive their stream.
  struct Spare;

  // What one call inflated. The bytes stay in the buffer zlib wrote them into: a
  // rectangle's output is megabytes, and copying it would cost a good part of inflating.
  // Once the result goes, its buffer goes back to its stream for the next call.
  class Result {
   public:
    platform::ByteView bytes() const { return {buffer_.get(), length_}; }
    // Everything the input inflated to, kept or dropped.
    std::uint64_t produced() const { return produced_; }
    bool overflowed() const { return produced_ > length_; }

   private:
    friend class InflateStream;
    struct Release {
      std::weak_ptr<Spare> spare;
      std::size_t capacity;
      void operator()(std::uint8_t* buffer) const;
    };
    std::unique_ptr<std::uint8_t, Release> buffer_;
    std::size_t length_ = 0;
    std::uint64_t produced_ = 0;
  };

  // Thrown when the caller's stop request ended an inflate: not the data's fault, but the
  // stream has lost its place and fails from then on.
  class Stopped : public std::exception {
   public:
    const char* what() const noexcept override { return "inflating was stopped"; }
  };

  // Throws RFBError.protocolError "Could not start zlib".
  InflateStream();
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  // Inflates all of `input`, keeping at most `limit` bytes of output: a rectangle can only
  // legally use so much, and a hostile server must not make us hold more. The rest is
  // inflated and dropped so that the stream stays in step. `stopRequested`, when given, is
  // looked at between chunks of output and ends the call with Stopped once it is set: a
  // payload of a few megabytes may inflate for a minute. Throws RFBError.protocolError
  // "zlib stream is closed" or "zlib data could not be inflated".
  Result inflate(platform::ByteView input, std::size_t limit, const std::atomic<bool>* stopRequested = nullptr);

 private:
  struct Free {
    void operator()(cinflate_stream* handle) const;
  };

  std::mutex lock_;
  std::unique_ptr<cinflate_stream, Free> stream_;
  std::shared_ptr<Spare> spare_;
};

}  // namespace rfb
