#include "tunnel/transport_cipher.h"

#include "platform/sodium_init.h"
#include "tunnel/datagram.h"
#include "tunnel/tunnel_error.h"
#include "tunnel/wire.h"

namespace tunnel {

namespace crypto = platform::crypto;

TransportCipher::TransportCipher(const NoiseIK::TransportKeys& keys) : keys(keys) {
  // The in-place cipher calls below are the hot path and skip the library's start-up check.
  platform::ensureSodium();
}

platform::Bytes TransportCipher::seal(platform::ByteView plaintext, std::uint32_t receiverIndex) {
  const std::uint64_t counter = sendCounter;
  if (counter >= kSealLimit) throw TunnelError::closed();
  platform::Bytes datagram(kHeaderSize + plaintext.size() + crypto::kTagSize);
  datagram[0] = static_cast<std::uint8_t>(PacketType::data);
  Wire::putU32(datagram.data() + 1, receiverIndex);
  Wire::putU64(datagram.data() + 5, counter);
  const std::span<std::uint8_t> body(datagram.data() + kHeaderSize, datagram.size() - kHeaderSize);
  crypto::aeadSealInto(body, keys.send, NoiseIK::nonce(counter), plaintext,
                       platform::ByteView(datagram.data(), kHeaderSize));
  sendCounter = counter + 1;
  return datagram;
}

std::optional<platform::Bytes> TransportCipher::open(platform::ByteView datagram) {
  if (datagram.size() < kMinimumDatagram) return std::nullopt;
  const std::uint64_t counter = *Wire::u64(datagram, 5);
  if (!window.admits(counter)) return std::nullopt;
  platform::Bytes plaintext(datagram.size() - kHeaderSize - crypto::kTagSize);
  if (!crypto::aeadOpenInto(plaintext, keys.receive, NoiseIK::nonce(counter), datagram.subspan(kHeaderSize),
                            datagram.first(kHeaderSize))) {
    return std::nullopt;
  }
  window.accept(counter);
  return plaintext;
}

}  // namespace tunnel
