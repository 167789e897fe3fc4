/*
 * Moves exact byte counts over a socket and, on top of that, walks the client's side of the RFB
 * opening in its fixed order.
 */
#include "integration/server/bare_rfb_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace testing_support {

void writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // send may take only part of the buffer, hence the loop; MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("write failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void readExactly(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    // Zero means the peer closed before all the bytes came.
    if (n <= 0) throw std::runtime_error("read failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void bareHandshake(int fd) {
  char version[12];
  readExactly(fd, version, sizeof version);
  writeAll(fd, "RFB 003.008\n", 12);
  std::uint8_t count = 0;
  readExactly(fd, &count, 1);
  std::vector<std::uint8_t> types(count);
  readExactly(fd, types.data(), types.size());
  // A count of 0 leaves the list empty and ends here too.
  if (std::find(types.begin(), types.end(), 1) == types.end()) throw std::runtime_error("no security None");
  const std::uint8_t none = 1;
  writeAll(fd, &none, 1);
  std::uint8_t result[4];
  readExactly(fd, result, 4);
  const std::uint8_t shared = 1;
  writeAll(fd, &shared, 1);
  std::uint8_t init[24];
  readExactly(fd, init, sizeof init);
  // Big-endian: bytes 0, 0, 1, 4 give 260.
  const std::uint32_t nameLength = (std::uint32_t{init[20]} << 24) | (std::uint32_t{init[21]} << 16) |
                                   (std::uint32_t{init[22]} << 8) | init[23];
  std::vector<char> name(nameLength);
  // The name is unused, but left unread it would be taken for the next server message.
  readExactly(fd, name.data(), name.size());
  // SetEncodings: the system's H.264 (without it the screen server ends the session) and Raw.
  const std::uint8_t encodings[] = {2, 0, 0, 2, 0x51, 0x56, 0x48, 0x32, 0, 0, 0, 0};
  writeAll(fd, encodings, sizeof encodings);
}

}  // namespace testing_support
