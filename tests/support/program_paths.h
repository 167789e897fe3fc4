#pragma once

// Programs and data files a test needs are compiled in by their path from the test program's
// own folder, which reads the same in every checkout: a clone in another folder then compiles
// the same test text, and the compiler cache serves it.

#include <string>
#include <string_view>

namespace testing_support {

// `relative` (a path from the running program's folder) as a full path.
std::string besideThisProgram(std::string_view relative);

}  // namespace testing_support
