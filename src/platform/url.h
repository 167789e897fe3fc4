#pragma once

// URLs as the tunnel library reads and writes them, over Boost.URL: strict RFC 3986 text
// (no blanks, no bare non-ASCII, valid percent escapes), query items split on "&" and the
// first "=", and percent-decoding that leaves "+" a plus sign.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Url {
 public:
  struct QueryItem {
    std::string name;
    // None for an item written without "=".
    std::optional<std::string> value;
    friend bool operator==(const QueryItem&, const QueryItem&) = default;
  };

  // An absolute URL or a relative reference; none for empty text or anything else.
  static std::optional<Url> parse(std::string_view text);
  // "scheme://host?name=value&..." with every name and value percent-encoded so that
  // reading the query gives back exactly these items. `host` must be a valid host.
  static Url make(std::string_view scheme, std::string_view host, const std::vector<QueryItem>& query);

  const std::string& text() const { return text_; }
  // As written (not lower-cased); empty for a relative reference.
  std::string scheme() const;
  // Percent-decoded; an IPv6 literal keeps its brackets.
  std::string host() const;
  // None when the URL has no "?"; names and values are percent-decoded.
  std::optional<std::vector<QueryItem>> queryItems() const;

  // URLs compare as their texts.
  friend bool operator==(const Url&, const Url&) = default;

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Percent-encodes everything but letters, digits and "-._~:@/?": what a query value may
// carry without any common reader splitting it or reading "+" as a space.
std::string percentEncodeQueryValue(std::string_view text);

}  // namespace platform
