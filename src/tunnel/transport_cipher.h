#pragma once

// Seals and opens the data datagrams of one session with the keys of its handshake:
//   0x03 ‖ receiver index u32 ‖ counter u64 ‖ ciphertext ‖ tag (16)
// The 13-byte header is the associated data, so the type, the index and the counter are
// all authenticated. A plain value owned by one session, used on its endpoint's strand.

#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "tunnel/datagram.h"
#include "tunnel/noise_ik.h"
#include "tunnel/replay_window.h"

namespace tunnel {

struct TransportCipher {
  static constexpr std::size_t kHeaderSize = Wire::kDataHeaderSize;
  // The header and the tag; the system never seals an empty plaintext.
  static constexpr std::size_t kMinimumDatagram = kHeaderSize + platform::crypto::kTagSize;
  // Sealing stops here, so the last counter ever sealed under one key is 2^64 − 3.
  static constexpr std::uint64_t kSealLimit = ~std::uint64_t{0} - 1;

  NoiseIK::TransportKeys keys;
  std::uint64_t sendCounter = 0;
  ReplayWindow window;

  explicit TransportCipher(const NoiseIK::TransportKeys& keys);

  // Throws TunnelError::closed once the counter is exhausted, changing nothing.
  platform::Bytes seal(platform::ByteView plaintext, std::uint32_t receiverIndex);
  // The same into `datagram`, whose storage is reused from one datagram to the next.
  void sealInto(platform::ByteView plaintext, std::uint32_t receiverIndex, platform::Bytes& datagram);
  // No value for a short, stale, repeated or unauthentic datagram; the window moves only
  // after authentication. Never throws.
  std::optional<platform::Bytes> open(platform::ByteView datagram);
  // The same into `plaintext`, reused like sealInto's buffer; false where open() has no value.
  bool openInto(platform::ByteView datagram, platform::Bytes& plaintext);
  bool openInto(const DataDatagram& datagram, platform::Bytes& plaintext);
};

}  // namespace tunnel
