#pragma once

// A minimal RFB 3.8 client that records what a real server sends: it asks for the
// preferred pixel format and the given encodings, requests whole-screen updates and keeps
// every rectangle's body as it came, plus the server's whole byte stream for replaying.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace testing_support {

struct RecordedRectangle {
  int x = 0, y = 0, width = 0, height = 0;
  std::int32_t encoding = 0;
  // Raw: the pixels; CopyRect: source x and y; zlib and ZRLE: the compressed payload
  // without its length; cursor: pixels then mask; pseudo-encodings: empty.
  platform::Bytes body;
};

struct RfbRecording {
  int width = 0;
  int height = 0;
  std::vector<std::vector<RecordedRectangle>> updates;
  // Everything the server sent, from its version greeting on.
  platform::Bytes serverStream;
};

// Connects to 127.0.0.1:port (security None) and records `updates` updates, each answering
// a non-incremental request for the whole screen. Throws std::runtime_error on anything
// unexpected, or after `timeoutSeconds` without data.
RfbRecording recordRfbSession(int port, const std::vector<std::int32_t>& encodings, int updates,
                              int timeoutSeconds = 30);

}  // namespace testing_support
