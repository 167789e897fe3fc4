#pragma once

// The helper's build number, which its version text shows: the cache value ZEZ_HELPER_BUILD
// when it is set, else the number of commits of the source's git checkout, else 0. Defined in
// a file the build writes anew whenever the number changes, which nothing else includes.

namespace helper {

extern const char* const kHelperBuild;

}  // namespace helper
