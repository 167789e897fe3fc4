#pragma once

// Why display capture could not start: there is no display to capture.

#include <exception>

namespace server {

class CaptureError : public std::exception {
 public:
  enum class Case { noDisplay };

  static CaptureError noDisplay() { return CaptureError(Case::noDisplay); }

  Case kind() const { return case_; }
  const char* what() const noexcept override;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  explicit CaptureError(Case kind) : case_(kind) {}
  Case case_;
};

}  // namespace server
