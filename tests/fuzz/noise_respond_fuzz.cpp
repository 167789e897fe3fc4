// The responder side of the handshake: raw input, and input that becomes a valid message 1
// (an ephemeral key and a payload) with one byte changed or none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/crypto.h"
#include "tunnel/noise_ik.h"
#include "tunnel/tunnel_error.h"

namespace {

namespace NoiseIK = tunnel::NoiseIK;

NoiseIK::Key filled(std::uint8_t value) {
  NoiseIK::Key key{};
  key.fill(value);
  return key;
}

const NoiseIK::Key kResponder = filled(0x42);
const NoiseIK::Key kInitiator = filled(0x17);

bool respondFails(platform::ByteView message, bool& accepted) {
  try {
    NoiseIK::respond(kResponder, message, {}, [&](platform::ByteView, platform::ByteView) { accepted = true; });
    return false;
  } catch (const tunnel::TunnelError&) {
    return true;
  } catch (const platform::crypto::CryptoError&) {
    return true;  // a low-order key: the platform's own refusal
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView input(data, size);
  if (size < 1 + 32) {
    bool accepted = false;
    if (!respondFails(input, accepted) || accepted) std::abort();
    return 0;
  }
  const std::uint8_t mode = data[0];
  NoiseIK::Key ephemeral{};
  std::copy_n(data + 1, 32, ephemeral.begin());
  const platform::ByteView payload = input.subspan(33);
  if (mode < 0x80) {
    bool accepted = false;
    if (!respondFails(input.subspan(1), accepted) && !accepted) std::abort();
    return 0;
  }
  const auto responderPublic = platform::crypto::x25519PublicKey(kResponder);
  try {
    const NoiseIK::Initiator initiator(kInitiator, responderPublic, payload, platform::view(NoiseIK::prologue), ephemeral);
    platform::Bytes message = initiator.message;
    if (mode == 0xff) {
      const auto result = NoiseIK::respond(kResponder, message, {}, nullptr);
      if (result.payload != platform::Bytes(payload.begin(), payload.end())) std::abort();
      const auto finished = initiator.finish(result.reply);
      if (finished.keys.send != result.keys.receive || finished.keys.receive != result.keys.send) std::abort();
      return 0;
    }
    // Any changed byte must make the handshake fail before the callback.
    message[(static_cast<std::size_t>(mode) * 7 + payload.size()) % message.size()] ^= static_cast<std::uint8_t>(mode | 1);
    bool accepted = false;
    if (!respondFails(message, accepted) || accepted) std::abort();
  } catch (const platform::crypto::CryptoError&) {
    // An ephemeral key whose shared secret with the responder is all zero.
  }
  return 0;
}
