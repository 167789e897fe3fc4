/*
 * Makes a uniquely named directory, lists it for the signal clean-up and removes it on
 * destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zez-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string then holds the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  listed_ = Leftover::path(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // listed_ outlives this body, so a signal during the removal still finds the folder listed.
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testing_support
