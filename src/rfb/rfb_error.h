#pragma once

// The one error type of the RFB core. Its descriptions are fixed English sentences that
// reach the user unchanged.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace rfb {

class RFBError : public std::exception {
 public:
  enum class Case {
    invalidProtocol,
    authenticationFailed,
    unsupportedSecurity,
    protocolError,
    network,
    disconnected,
  };

  static RFBError invalidProtocol(std::string text) { return {Case::invalidProtocol, std::move(text), {}}; }
  static RFBError authenticationFailed(std::string text) {
    return {Case::authenticationFailed, std::move(text), {}};
  }
  static RFBError unsupportedSecurity(std::vector<std::uint8_t> types) {
    return {Case::unsupportedSecurity, {}, std::move(types)};
  }
  static RFBError protocolError(std::string text) { return {Case::protocolError, std::move(text), {}}; }
  static RFBError network(std::string text) { return {Case::network, std::move(text), {}}; }
  static RFBError disconnected() { return {Case::disconnected, {}, {}}; }

  Case kind() const { return case_; }
  // The carried text; empty for unsupportedSecurity and disconnected.
  const std::string& text() const { return text_; }
  // The carried security types of unsupportedSecurity; empty for the other cases.
  const std::vector<std::uint8_t>& types() const { return types_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const RFBError& a, const RFBError& b) {
    return a.case_ == b.case_ && a.text_ == b.text_ && a.types_ == b.types_;
  }

 private:
  RFBError(Case kind, std::string text, std::vector<std::uint8_t> types);

  Case case_;
  std::string text_;
  std::vector<std::uint8_t> types_;
  std::string description_;
};

}  // namespace rfb
