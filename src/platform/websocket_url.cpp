/*
 * Splits a ws or wss URL into the parts a handshake needs, and builds the Host header from them.
 * Boost.URL checks the syntax and supplies all parts but the port, which is cut from the text by
 * hand; any refusal gives nullopt.
 */
#include "platform/websocket_url.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace platform {

std::string WebSocketURL::hostHeader() const {
  // A colon marks an IPv6 address, since the port is kept apart: "::1" with ws and port 8080 gives
  // "[::1]:8080".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::uint16_t standard = secure() ? 443 : 80;
  if (port != standard) out += ":" + std::to_string(port);
  return out;
}

std::optional<WebSocketURL> WebSocketURL::parse(std::string_view text) {
  namespace urls = boost::urls;
  const auto parsed = urls::parse_absolute_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  WebSocketURL out;
  out.scheme = std::string(url.scheme());
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.scheme != "ws" && out.scheme != "wss") return std::nullopt;
  if (!url.has_authority() || url.has_userinfo()) return std::nullopt;
  // The address of an IPv6 literal comes without brackets, a name percent-decoded.
  out.host = url.host_type() == urls::host_type::ipv6 ? std::string(url.encoded_host_address()) : url.host();
  if (out.host.empty()) return std::nullopt;
  // Boost.URL 1.81 reads "ws://host:8x/" as port 8 and path "x/", so the port is read from
  // the authority as written.
  const auto start = text.find("://") + 3;
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const auto colon = authority.rfind(':');
  // A "]" after the last colon means that the colon belongs to an IPv6 literal: "[::1]" takes the
  // default port, "[::1]:8080" gives 8080.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    // Five digits at most keep std::stoi within int; "host:" with nothing after the colon is
    // refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(number);
  } else {
    out.port = out.secure() ? 443 : 80;
  }
  out.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  return out;
}

}  // namespace platform
