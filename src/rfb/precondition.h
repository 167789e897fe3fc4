#pragma once

// Size and range rules that callers of the RFB core promise to keep. Breaking one is a
// programming error: the program stops rather than go on with a wrong or truncated result.

#include <cstdio>
#include <cstdlib>

namespace rfb {

[[noreturn]] inline void preconditionFailed(const char* what) {
  std::fprintf(stderr, "RFB precondition failed: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) [[unlikely]] preconditionFailed(what);
}

}  // namespace rfb
