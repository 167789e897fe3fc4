/*
 * Reads the transaction out of a bare Binding Request and writes the success response that carries
 * it back, byte by byte.
 */
#include "support/stun_response.h"

#include <algorithm>

namespace testing_support {

platform::Bytes bindingResponse(const tunnel::STUN::Transaction& transaction, const tunnel::SocketAddress& mapped) {
  // The length 0x000c leaves out the 20-byte header: a 4-byte attribute header and an 8-byte value
  // follow it.
  platform::Bytes message{0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  message.insert(message.end(), transaction.begin(), transaction.end());
  // XORed with the cookie's upper half: port 0x1234 goes out as 0x3326.
  const std::uint16_t port = mapped.port ^ 0x2112;
  message.insert(message.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port & 0xff)});
  const std::uint8_t cookie[] = {0x21, 0x12, 0xa4, 0x42};
  for (int i = 0; i < 4; ++i) message.push_back(mapped.bytes[12 + i] ^ cookie[i]);
  return message;
}

std::optional<tunnel::STUN::Transaction> bindingRequestTransaction(platform::ByteView datagram) {
  // The exact size means a request that carries attributes gives nothing.
  if (datagram.size() != tunnel::STUN::kHeaderSize || datagram[0] != 0x00 || datagram[1] != 0x01) return std::nullopt;
  tunnel::STUN::Transaction transaction;
  std::copy(datagram.begin() + 8, datagram.end(), transaction.begin());
  return transaction;
}

}  // namespace testing_support
