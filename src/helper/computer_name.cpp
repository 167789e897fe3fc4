/*
 * Asks gethostname for the name, keeping a spare zero byte as terminator; failure and an empty
 * name both give none.
 */
#include "helper/computer_name.h"

#include <unistd.h>

namespace helper {

std::optional<std::string> systemComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return std::string(name);
  return std::nullopt;
}

std::string computerName() { return systemComputerName().value_or("Computer"); }

}  // namespace helper
