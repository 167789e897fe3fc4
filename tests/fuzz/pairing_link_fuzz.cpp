/*
 * Reads the same text first as a URL and then, whatever came of that, as a pairing invitation,
 * which must survive being written as a link and read back.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/signaling/pairing_invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The parts are read and dropped, so this step can only fail by crashing or throwing.
  if (const auto url = platform::Url::parse(text)) {
    (void)url->scheme();
    (void)url->host();
    (void)url->queryItems();
  }
  if (const auto invitation = tunnel::PairingInvitation::fromText(text)) {
    // Whatever reads must be well formed and write a link that reads back the same.
    if (!invitation->keys.isWellFormed() || invitation->token.size() != tunnel::PairingInvitation::kTokenSize ||
        invitation->platform.empty()) {
      std::abort();
    }
    const auto again = tunnel::PairingInvitation::fromLink(invitation->link());
    if (!again || !(*again == *invitation)) std::abort();
  }
  return 0;
}
