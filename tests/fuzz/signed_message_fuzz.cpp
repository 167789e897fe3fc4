#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/base64.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/tunnel_message.h"

namespace {

const tunnel::DeviceIdentity& identity() {
  static const tunnel::DeviceIdentity instance(platform::Bytes(64, 0x5A));
  return instance;
}

void checkMessage(const tunnel::TunnelMessage& message) {
  // A decoded message encodes to bytes that decode to the same message, and signs.
  const std::string encoded = message.encode();
  const auto again = tunnel::TunnelMessage::decode(platform::view(encoded));
  if (!again || !(*again == message)) std::abort();
  const auto body = message.signedBy(identity());
  const auto verified = tunnel::TunnelMessage::verified(body, identity().publicKeys());
  if (!verified || !(*verified == message)) std::abort();
}

}  // namespace

// The input is read both as a signed body (JSON with payload and signature) and as the
// payload bytes themselves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  if (const auto message = tunnel::TunnelMessage::decode(bytes)) checkMessage(*message);

  const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (json.is_discarded()) return 0;
  tunnel::SignedBody body;
  try {
    body = json.get<tunnel::SignedBody>();
  } catch (const std::exception&) {
    return 0;
  }
  if (const auto peeked = tunnel::TunnelMessage::peek(body)) checkMessage(*peeked);
  // Nothing the fuzzer writes carries a valid signature by this key.
  if (tunnel::TunnelMessage::verified(body, identity().publicKeys())) std::abort();
  return 0;
}
