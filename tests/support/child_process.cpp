/*
 * Starts a program with fork and exec and collects its end with wait4. running() polls without
 * blocking and wait() repeats it up to a limit, while stop() sends signals and blocks only after
 * SIGKILL. Whichever call collects the process stores its status and peak memory and sets pid_ to
 * -1, so later calls answer from the stored values and send no signal.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string logPath) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  // Built before the fork, since a child forked from a threaded process should not allocate memory
  // before exec. The pointers refer to argv's own strings, and execvp needs the closing null.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    const int out = logPath.empty() ? open("/dev/null", O_WRONLY)
                                    : open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // The child dies with the test, whatever happens to the test.
    setpgid(0, 0);
    // Nor does it block the signals that the thread starting it blocks: started by the thread
    // that waits for the stop signals, it would not end on SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output inherited
    // from the test.
    _exit(127);
  }
  listed_ = Leftover::child(pid_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), peakKilobytes_(other.peakKilobytes_), listed_(std::move(other.listed_)) {
  // Keeps the moved-from object's destructor from stopping the process.
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  rusage usage{};
  const pid_t r = wait4(pid_, &status, WNOHANG, &usage);
  if (r == pid_) {
    // The process has been collected, so its id may be reused and must no longer be listed.
    listed_ = {};
    status_ = status;
    peakKilobytes_ = usage.ru_maxrss;
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (!waitUntil([this] { return !running(); }, limit)) return -1;
  // This is the raw wait status: exit code 3 reads as 768, death by SIGTERM as 15.
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  if (wait(grace) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    listed_ = {};
    status_ = status;
    peakKilobytes_ = usage.ru_maxrss;
    pid_ = -1;
  }
  return status_;
}

bool haveProgram(const std::string& name) {
  const std::string command = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace testing_support
