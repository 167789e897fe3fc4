#pragma once

// Random (version 4) UUIDs in the 36-character hyphenated text form, upper-case hex as
// Foundation writes them.

#include <string>

namespace platform {

std::string randomUUID();

}  // namespace platform
