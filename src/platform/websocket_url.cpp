#include "platform/websocket_url.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace platform {

std::string WebSocketURL::hostHeader() const {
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
  if (url.has_port()) {
    if (url.port().empty() || url.port_number() == 0) return std::nullopt;  // also past 65535
    out.port = url.port_number();
  } else {
    out.port = out.secure() ? 443 : 80;
  }
  out.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  return out;
}

}  // namespace platform
