#pragma once

// The parts of a ws or wss URL that opening a WebSocket needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct WebSocketURL {
  std::string scheme;  // "ws" or "wss", lower case
  std::string host;    // an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::string target;  // path and query; "/" when the URL has neither

  bool secure() const { return scheme == "wss"; }
  // The Host header: the host (IPv6 in brackets), with the port unless it is the scheme's own.
  std::string hostHeader() const;

  // Reads an absolute URL with the scheme ws or wss (in any case), a non-empty host and an
  // optional port of 1 to 65535. User information and fragments are refused.
  static std::optional<WebSocketURL> parse(std::string_view text);
};

}  // namespace platform
