#pragma once

// The persistent zlib stream of one compressed encoding (zlib or ZRLE) in one client
// session: the server compresses all rectangles of an encoding as a single zlib stream and
// flushes it at the end of each rectangle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/bytes.h"

struct cinflate_stream;

namespace rfb {

class InflateStream {
 public:
  struct Result {
    platform::Bytes bytes;  // the first `limit` bytes of the output at most
    std::uint64_t produced = 0;  // everything the input inflated to, kept or dropped
    bool overflowed() const { return produced > bytes.size(); }
  };

  // Throws RFBError.protocolError "Could not start zlib".
  InflateStream();
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  // Inflates all of `input`, keeping at most `limit` bytes of output: a rectangle can only
  // legally use so much, and a hostile server must not make us hold more. The rest is
  // inflated and dropped so that the stream stays in step. Throws RFBError.protocolError
  // "zlib stream is closed" or "zlib data could not be inflated".
  Result inflate(platform::ByteView input, std::size_t limit);

 private:
  struct Free {
    void operator()(cinflate_stream* handle) const;
  };

  std::mutex lock_;
  std::unique_ptr<cinflate_stream, Free> stream_;
};

}  // namespace rfb
