#pragma once

// What a connection reports about its session: how it reaches the peer now, the smoothed
// round-trip time and two receive counters. A snapshot, never updated afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/path.h"

namespace tunnel {

enum class TunnelRoute { local, ipv6, internet, sparePort, relay };

std::string_view rawValue(TunnelRoute route);
// Exactly the five raw values, case-sensitive; none for anything else.
std::optional<TunnelRoute> tunnelRoute(std::string_view rawValue);
// The route of a session's current path: a direct path is local when its address is
// private, else internet for IPv4 and ipv6 otherwise.
TunnelRoute routeOf(const Path& path);

struct TunnelStatistics {
  TunnelRoute route = TunnelRoute::local;
  std::optional<double> roundTripTime;  // seconds; none before the first sample
  std::int64_t dataSegmentsReceived = 0;
  std::int64_t gapsFilled = 0;

  friend bool operator==(const TunnelStatistics&, const TunnelStatistics&) = default;
};

}  // namespace tunnel

template <>
struct std::hash<tunnel::TunnelRoute> {
  std::size_t operator()(tunnel::TunnelRoute route) const noexcept {
    return std::hash<std::string_view>()(tunnel::rawValue(route));
  }
};
