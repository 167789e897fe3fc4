/*
 * Tests the known security types against the server's offered list, the most preferred first.
 */
#include "rfb/rfb_security.h"

#include <algorithm>

namespace rfb::RFBSecurity {

std::optional<std::uint8_t> select(std::span<const std::uint8_t> offered, std::string_view username) {
  const auto isOffered = [&](std::uint8_t type) { return std::find(offered.begin(), offered.end(), type) != offered.end(); };
  if (!username.empty() && isOffered(appleRemoteDesktop)) return appleRemoteDesktop;
  // Offered 2 and 30, an empty user name gets 2 here.
  for (const auto type : {vnc, appleRemoteDesktop, none}) {
    if (isOffered(type)) return type;
  }
  return std::nullopt;
}

}  // namespace rfb::RFBSecurity
