#pragma once

namespace tunnel::TunnelFeatures {

// Whether controllers offer the relay path. Nothing in the endpoint consults it: a dial
// uses the relay whenever it is given a ticket whose server resolves.
inline constexpr bool relay = false;

}  // namespace tunnel::TunnelFeatures
