/*
 * Seals outgoing and opens incoming data datagrams, with a separate key for each direction. The
 * counter in the header gives the nonce and is also what the replay window judges. seal and open
 * wrap the Into forms, which write to the caller's buffer. sendCounter and window change without
 * locking, so calls must not overlap.
 */
#include "tunnel/transport_cipher.h"

#include "platform/little_endian.h"
#include "platform/sodium_init.h"
#include "tunnel/datagram.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {

namespace crypto = platform::crypto;

TransportCipher::TransportCipher(const NoiseIK::TransportKeys& keys) : keys(keys) {
  // The in-place cipher calls below are the hot path and skip the library's start-up check.
  platform::ensureSodium();
}

platform::Bytes TransportCipher::seal(platform::ByteView plaintext, std::uint32_t receiverIndex) {
  platform::Bytes datagram;
  sealInto(plaintext, receiverIndex, datagram);
  return datagram;
}

void TransportCipher::sealInto(platform::ByteView plaintext, std::uint32_t receiverIndex, platform::Bytes& datagram) {
  const std::uint64_t counter = sendCounter;
  // Checked before the buffer is touched; a counter that wrapped would repeat nonces under the
  // same key.
  if (counter >= kSealLimit) throw TunnelError::closed();
  datagram.resize(kHeaderSize + plaintext.size() + crypto::kTagSize);
  datagram[0] = static_cast<std::uint8_t>(PacketType::data);
  Wire::putU32(datagram.data() + 1, receiverIndex);
  Wire::putU64(datagram.data() + 5, counter);
  // The header must be complete by now, because sealing authenticates it as associated data.
  const std::span<std::uint8_t> body(datagram.data() + kHeaderSize, datagram.size() - kHeaderSize);
  crypto::aeadSealInto(body, keys.send, NoiseIK::nonce(counter), plaintext,
                       platform::ByteView(datagram.data(), kHeaderSize));
  sendCounter = counter + 1;
}

std::optional<platform::Bytes> TransportCipher::open(platform::ByteView datagram) {
  platform::Bytes plaintext;
  if (!openInto(datagram, plaintext)) return std::nullopt;
  return plaintext;
}

bool TransportCipher::openInto(platform::ByteView datagram, platform::Bytes& plaintext) {
  const auto data = readData(datagram);
  return data && openInto(*data, plaintext);
}

bool TransportCipher::openInto(const DataDatagram& datagram, platform::Bytes& plaintext) {
  if (!window.admits(datagram.counter)) return false;
  // Needs sealed to hold at least a tag, or the unsigned subtraction wraps.
  plaintext.resize(datagram.sealed.size() - crypto::kTagSize);
  if (!crypto::aeadOpenInto(plaintext, keys.receive, NoiseIK::nonce(datagram.counter), datagram.sealed,
                            datagram.header)) {
    return false;
  }
  // Moving the window any earlier would let a forged high counter shut out genuine packets.
  window.accept(datagram.counter);
  return true;
}

}  // namespace tunnel
