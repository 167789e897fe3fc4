/*
 * Resolves a path against the folder of the running executable, so the working directory does not
 * matter.
 */
#include "support/program_paths.h"

#include <filesystem>

namespace testing_support {

std::string besideThisProgram(std::string_view relative) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace testing_support
