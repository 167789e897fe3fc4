#pragma once

// The text of a stored exception, for log lines and status reasons: what() of a standard
// exception, "unknown error" for anything else thrown.

#include <exception>
#include <string>

namespace platform {

std::string exceptionText(const std::exception_ptr& error);

}  // namespace platform
