#pragma once

// The failures of registering and looking up pairing codes. They carry no sentence of
// their own: what() is the case's name.

#include <cstddef>
#include <exception>
#include <functional>

namespace tunnel {

class PairingCodeError : public std::exception {
 public:
  enum class Case {
    // No code could be obtained or looked up: an unacceptable signaling URL, no usable
    // answer within the time allowed, or no current invitation or signaling session.
    unavailable,
    // The lookup's answer carries nothing that reads as a pairing link.
    invalidOrExpired,
    // The server refused the lookup as too frequent.
    rateLimited,
  };

  static PairingCodeError unavailable() { return PairingCodeError(Case::unavailable); }
  static PairingCodeError invalidOrExpired() { return PairingCodeError(Case::invalidOrExpired); }
  static PairingCodeError rateLimited() { return PairingCodeError(Case::rateLimited); }

  Case kind() const { return case_; }
  const char* what() const noexcept override;

  friend bool operator==(const PairingCodeError& a, const PairingCodeError& b) { return a.case_ == b.case_; }

 private:
  explicit PairingCodeError(Case kind) : case_(kind) {}
  Case case_;
};

}  // namespace tunnel

template <>
struct std::hash<tunnel::PairingCodeError> {
  std::size_t operator()(const tunnel::PairingCodeError& error) const noexcept {
    return static_cast<std::size_t>(error.kind());
  }
};
