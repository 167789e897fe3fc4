#pragma once

// What a program leaves behind when a signal ends it: its child processes, which run in
// process groups of their own (so that a signal sent to the program's group, by `timeout`
// or Ctrl-C in a terminal, reaches none of them), the network namespaces it made and its
// temporary files and folders. The supports that make them list them here for as long as
// they exist, and cleanUpOnSignals() has SIGINT and SIGTERM remove what is listed before
// the program ends.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testing_support {

// One listed thing; it is unlisted when the value goes.
class Leftover {
 public:
  enum class Kind { childProcess, networkNamespace, path };

  static Leftover child(pid_t pid);
  static Leftover networkNamespace(std::string name);
  // A file, or a folder with everything in it.
  static Leftover path(std::string path);

  Leftover() = default;
  ~Leftover();
  Leftover(Leftover&& other) noexcept;
  Leftover& operator=(Leftover&& other) noexcept;
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

 private:
  explicit Leftover(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// From now on SIGINT and SIGTERM end this program only once a thread of this call's own has
// stopped the listed child processes (SIGTERM to each one's group, SIGKILL to what is left
// 3 s later), deleted the listed namespaces and removed the listed files; then the program
// ends as the signal has it. Its other threads run on meanwhile, and one that ends the
// program first waits for the clean-up. Any thread; calls after the first do nothing.
void cleanUpOnSignals();

}  // namespace testing_support
