#pragma once

// The least an RFB 3.8 viewer does, on a blocking socket: the handshake with security None
// and the encodings the screen server requires, then raw client messages. For benchmarks
// and floods, where a full client session would be the thing measured.

#include <cstddef>
#include <cstdint>

namespace testing_support {

// Every byte, or throws std::runtime_error.
void writeAll(int fd, const void* data, std::size_t size);
void readExactly(int fd, void* data, std::size_t size);

// Version, security None, ClientInit (shared) and ServerInit; then SetEncodings with the
// system's H.264 and Raw. Throws std::runtime_error when the server does not follow.
void bareHandshake(int fd);

}  // namespace testing_support
