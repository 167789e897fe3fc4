#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// Runs a command to its end (at most `limit`) with its output discarded; its exit status,
// or -1 when it did not end in time (it is then stopped).
int runCommand(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testing_support
