/*
 * Builds the sentence an RFBError shows once, at construction, so what() can later return a stored
 * string without allocating.
 */
#include "rfb/rfb_error.h"

namespace rfb {
namespace {

// Types 1 and 30 give "1, 30"; an empty list gives an empty string.
std::string joinTypes(const std::vector<std::uint8_t>& types) {
  std::string out;
  for (const auto type : types) {
    if (!out.empty()) out += ", ";
    out += std::to_string(type);
  }
  return out;
}

std::string describe(RFBError::Case kind, const std::string& text, const std::vector<std::uint8_t>& types) {
  using Case = RFBError::Case;
  switch (kind) {
    case Case::invalidProtocol: return "Invalid RFB protocol: " + text;
    case Case::authenticationFailed: return text.empty() ? "Authentication failed" : text;
    case Case::unsupportedSecurity: return "Unsupported security types: " + joinTypes(types);
    case Case::protocolError: return text;
    case Case::network: return text;
    case Case::disconnected: return "Connection closed";
  }
  return {};
}

}  // namespace

// description_ is built from the members, since the parameters are already moved from; it must
// stay declared after them.
RFBError::RFBError(Case kind, std::string text, std::vector<std::uint8_t> types)
    : case_(kind), text_(std::move(text)), types_(std::move(types)), description_(describe(case_, text_, types_)) {}

}  // namespace rfb
