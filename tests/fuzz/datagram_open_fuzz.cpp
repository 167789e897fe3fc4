// Opening data datagrams and recognising received ones, plus the replay window against a
// plain model of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "platform/little_endian.h"
#include "tunnel/datagram.h"
#include "tunnel/transport_cipher.h"

namespace {

tunnel::NoiseIK::TransportKeys keys(bool sender) {
  tunnel::NoiseIK::Key a{}, b{};
  a.fill(0x5c);
  b.fill(0xa3);
  return sender ? tunnel::NoiseIK::TransportKeys{a, b} : tunnel::NoiseIK::TransportKeys{b, a};
}

// Counters from the input, each authentic, against a set of everything accepted.
void replayModel(platform::ByteView input) {
  tunnel::TransportCipher sender(keys(true));
  tunnel::TransportCipher receiver(keys(false));
  std::set<std::uint64_t> accepted;
  bool started = false;
  std::uint64_t highest = 0;
  for (std::size_t at = 0; at + 2 <= input.size(); at += 2) {
    // Small steps around the highest counter, with an occasional far jump.
    const std::uint16_t step = static_cast<std::uint16_t>(input[at] | (input[at + 1] << 8));
    std::uint64_t counter = highest + (step & 0x7ff) - 1024;
    if ((step & 0xf000) == 0xf000) counter = highest + (std::uint64_t{step} << 20);
    if (counter >= tunnel::TransportCipher::kSealLimit) continue;
    const bool expected = !started || counter > highest || (highest - counter < 1024 && !accepted.count(counter));
    sender.sendCounter = counter;
    const platform::Bytes datagram = sender.seal(platform::view("x"), 1);
    const bool opened = receiver.open(datagram).has_value();
    if (opened != expected) std::abort();
    if (opened) {
      accepted.insert(counter);
      if (!started || counter > highest) highest = counter;
      started = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView input(data, size);
  if (size > 0 && data[0] == 0xff) {
    replayModel(input.subspan(1));
    return 0;
  }
  const auto recognised = tunnel::recognise(input);
  if (recognised.kind != tunnel::Recognised::Kind::dropped && recognised.datagram.empty()) std::abort();
  tunnel::TransportCipher receiver(keys(false));
  if (receiver.open(input)) std::abort();  // forging needs the key
  // An authentic datagram built around the input opens to it, and only once.
  if (size > 0) {
    tunnel::TransportCipher sender(keys(true));
    sender.sendCounter = tunnel::Wire::u64(input, 0).value_or(size);
    if (sender.sendCounter >= tunnel::TransportCipher::kSealLimit) return 0;
    const platform::Bytes datagram = sender.seal(input, 7);
    const auto opened = receiver.open(datagram);
    if (!opened || *opened != platform::Bytes(input.begin(), input.end())) std::abort();
    if (receiver.open(datagram)) std::abort();
  }
  return 0;
}
