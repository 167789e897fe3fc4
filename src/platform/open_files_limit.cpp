/*
 * Reads and raises the calling process's soft RLIMIT_NOFILE.
 */
#include "platform/open_files_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform {

void raiseOpenFilesLimit(unsigned long target) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Capped at the hard limit, as setrlimit refuses a soft limit above it: a hard limit of 4096 and
  // a target of 65536 give 4096.
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, target);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

unsigned long openFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace platform
