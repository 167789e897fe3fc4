#pragma once

// This computer's name as the system knows it (its host name), or none when it has none;
// each user of it picks its own stand-in.

#include <optional>
#include <string>

namespace helper {

std::optional<std::string> systemComputerName();

}  // namespace helper
