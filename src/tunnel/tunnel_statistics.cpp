/*
 * Converts routes to and from text through one shared table, so both directions agree, and derives
 * a route from a path.
 */
#include "tunnel/tunnel_statistics.h"

#include <array>
#include <utility>

namespace tunnel {
namespace {

constexpr std::array<std::pair<TunnelRoute, std::string_view>, 5> kRawValues{{
    {TunnelRoute::local, "local"},
    {TunnelRoute::ipv6, "ipv6"},
    {TunnelRoute::internet, "internet"},
    {TunnelRoute::sparePort, "sparePort"},
    {TunnelRoute::relay, "relay"},
}};

}  // namespace

std::string_view rawValue(TunnelRoute route) {
  for (const auto& [value, text] : kRawValues) {
    if (value == route) return text;
  }
  // Reached only by a route without a row in kRawValues.
  return {};
}

std::optional<TunnelRoute> tunnelRoute(std::string_view text) {
  for (const auto& [value, raw] : kRawValues) {
    if (raw == text) return value;
  }
  return std::nullopt;
}

TunnelRoute routeOf(const Path& path) {
  // Spare and relay paths return first, because asDirect() is dereferenced below.
  if (path.asSpare()) return TunnelRoute::sparePort;
  if (path.isRelay()) return TunnelRoute::relay;
  const auto& address = path.asDirect()->address;
  // Tested before the family, so a private IPv4 address gives local, not internet.
  if (address.isPrivate()) return TunnelRoute::local;
  return address.isIPv4() ? TunnelRoute::internet : TunnelRoute::ipv6;
}

}  // namespace tunnel
