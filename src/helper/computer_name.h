#pragma once

// This computer's name as the system knows it (its host name), and the one name it goes by
// where the system has none: the tunnel host and the screen server announce the same.

#include <optional>
#include <string>

namespace helper {

std::optional<std::string> systemComputerName();
// The system's name, or "Computer".
std::string computerName();

}  // namespace helper
