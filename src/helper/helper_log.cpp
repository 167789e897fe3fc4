#include "helper/helper_log.h"

#include <syslog.h>

#include <cstdio>

namespace helper {

// The line is an argument, never the format.
void logLine(const std::string& line) {
  ::syslog(LOG_INFO, "%s", line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace helper
