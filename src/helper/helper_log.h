#pragma once

// The helper's log: each line goes to the system log and to standard error, whichever
// thread writes it. Lines never hold a secret.

#include <string>

namespace helper {

void logLine(const std::string& line);

}  // namespace helper
