#pragma once

// A child process that a test starts and always stops by its process id. It runs in a
// process group of its own and is listed for the clean-up on signals (signal_cleanup.h).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/signal_cleanup.h"

namespace testing_support {

class ChildProcess {
 public:
  // Starts `argv` with its output appended to `logPath` (or discarded when empty).
  explicit ChildProcess(std::vector<std::string> argv, std::string logPath = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the process to end by itself; -1 when it is still running after `limit`.
  int wait(std::chrono::milliseconds limit);
  // The most memory the process had resident at once, once it has ended; 0 before.
  long peakResidentKilobytes() const { return peakKilobytes_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  long peakKilobytes_ = 0;
  Leftover listed_;
};

// Waits until `predicate` holds, checking every 20 ms; false after `limit`.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    struct timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  return predicate();
}

// True when a program of that name is on PATH.
bool haveProgram(const std::string& name);

}  // namespace testing_support
