#include "platform/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <stdexcept>

namespace platform {
namespace {

namespace urls = boost::urls;

// Decoding never reads "+" as a space: pairing links carry names and URLs with plus signs.
const urls::encoding_opts kLiteralPlus{false, false, false};

constexpr urls::grammar::lut_chars kQueryValueChars = urls::unreserved_chars + ":@/?";

urls::url_view view(const std::string& text) {
  // The text was accepted by parse() or written by make(), so it parses again.
  return urls::parse_uri_reference(text).value();
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!urls::parse_uri_reference(urls::string_view(text.data(), text.size()))) return std::nullopt;
  return Url(std::string(text));
}

Url Url::make(std::string_view scheme, std::string_view host, const std::vector<QueryItem>& query) {
  std::string encodedQuery;
  for (const auto& item : query) {
    if (!encodedQuery.empty()) encodedQuery += '&';
    encodedQuery += percentEncodeQueryValue(item.name);
    if (item.value) {
      encodedQuery += '=';
      encodedQuery += percentEncodeQueryValue(*item.value);
    }
  }
  urls::url url;
  url.set_scheme(urls::string_view(scheme.data(), scheme.size()));
  url.set_host(urls::string_view(host.data(), host.size()));
  if (!query.empty()) url.set_encoded_query(encodedQuery);
  return Url(std::string(url.buffer()));
}

std::string Url::scheme() const { return std::string(view(text_).scheme()); }

std::string Url::host() const { return view(text_).host(); }

std::optional<std::vector<Url::QueryItem>> Url::queryItems() const {
  const auto url = view(text_);
  if (!url.has_query()) return std::nullopt;
  std::vector<QueryItem> items;
  // Boost.URL 1.81 reads past the end when it iterates an empty query; it has no items.
  if (url.encoded_query().empty()) return items;
  for (const auto& param : url.params(kLiteralPlus)) {
    items.push_back({param.key, param.has_value ? std::optional<std::string>(param.value) : std::nullopt});
  }
  return items;
}

std::string percentEncodeQueryValue(std::string_view text) {
  return urls::encode(urls::string_view(text.data(), text.size()), kQueryValueChars, kLiteralPlus);
}

}  // namespace platform
