#pragma once

// The controller's "offers" command: many connection offers from one signaling login, as a
// controller that keeps asking sends them, and how the Mac answered each. It never dials:
// an answer is only counted.

#include <optional>
#include <string>

namespace road {

struct OffersOptions {
  std::string home;
  std::string signal;
  int count = 150;
  // Seconds over which the offers are spread; 0 sends them back to back.
  double within = 8;
  std::optional<std::string> service;
  // Seconds after the last offer for the replies still missing.
  double wait = 70;
};

// The exit status: 0 once the offers went out, whatever the Mac replied; 1 when they could
// not be sent.
int offers(const OffersOptions& options);

}  // namespace road
