#pragma once

#include <exception>

namespace rfb {

// Thrown inside a client session once stop() has cancelled its task: a clean end, not a
// failure.
class SessionCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the session was stopped"; }
};

}  // namespace rfb
