// An authenticated peer that sends anything at all: whatever the segments, the stream must
// not spin (a tick leaves no deadline already due), must keep its tables bounded by its
// windows, and must never hand out more bytes than it accepted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunnel/stream/reliable_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tunnel::ReliableStream;
  const auto configuration = ReliableStream::endpointConfiguration();
  ReliableStream stream(configuration, 0);
  double now = 0;
  std::size_t accepted = 0;
  std::size_t handedOut = 0;
  const platform::Bytes chunk(3000, 0x42);
  // Each record: a control byte (time step and action), a length byte, then the segment.
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::uint8_t control = data[at];
    const std::size_t length = data[at + 1];
    at += 2;
    const std::size_t take = length < size - at ? length : size - at;
    now += (control >> 3) * 0.013;
    switch (control & 7) {
      case 0:
        stream.write(chunk, now);
        break;
      case 1:
        stream.finish(now);
        break;
      case 2:
        stream.tick(now);
        if (const auto deadline = stream.nextDeadline(); deadline && *deadline <= now) std::abort();
        break;
      case 3:
        if (auto bytes = stream.read(1 + length * 37, now)) handedOut += bytes->size();
        break;
      default: {
        const platform::ByteView segment(data + at, take);
        if (!segment.empty() && segment[0] == 0x01 && segment.size() >= 5) accepted += segment.size() - 5;
        stream.receive(segment, now);
        break;
      }
    }
    at += take;
    if (stream.inflightCount() > static_cast<std::size_t>(configuration.maximumWindow)) std::abort();
    if (stream.outOfOrderCount() > static_cast<std::size_t>(configuration.receiveWindow)) std::abort();
    if (handedOut + stream.readableBytes() > accepted) std::abort();
    stream.outbox().clear();
  }
  return 0;
}
