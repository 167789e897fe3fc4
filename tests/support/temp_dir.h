#pragma once

// A fresh directory under the system's temporary directory, removed with everything in it
// when the value goes away (or by the clean-up on signals); and reading a whole file back.

#include <filesystem>
#include <string>

#include "support/signal_cleanup.h"

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  Leftover listed_;
};

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace testing_support
