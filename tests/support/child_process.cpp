#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

// The children still running, for a signal handler to read: a fixed table of atomics, since
// a handler may neither lock nor allocate. A child beyond its size is not listed.
std::array<std::atomic<pid_t>, 256> runningChildren;

void list(pid_t pid) {
  for (auto& slot : runningChildren) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void unlist(pid_t pid) {
  for (auto& slot : runningChildren) {
    pid_t listed = pid;
    if (slot.compare_exchange_strong(listed, 0)) return;
  }
}

// The program that asked for the handler: a child between its fork and its exec has the
// handler and a copy of the table too, and must not stop its siblings.
std::atomic<pid_t> handlerOwner{0};

void stopChildrenAndEnd(int signal) {
  if (getpid() == handlerOwner.load()) {
    for (auto& slot : runningChildren) {
      if (const pid_t pid = slot.load(); pid > 0) kill(pid, SIGTERM);
    }
  }
  // Delivered again once the handler returns, now with its default action.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(signal, &byDefault, nullptr);
  raise(signal);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string logPath) {
  if (argv.empty()) throw std::invalid_argument("empty command");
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
    execvp(args[0], args.data());
    _exit(127);
  }
  list(pid_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), peakKilobytes_(other.peakKilobytes_) {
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
    unlist(pid_);
    status_ = status;
    peakKilobytes_ = usage.ru_maxrss;
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (!waitUntil([this] { return !running(); }, limit)) return -1;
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
    unlist(pid_);
    status_ = status;
    peakKilobytes_ = usage.ru_maxrss;
    pid_ = -1;
  }
  return status_;
}

void stopChildrenOnSignals() {
  handlerOwner = getpid();
  struct sigaction stop {};
  stop.sa_handler = stopChildrenAndEnd;
  sigemptyset(&stop.sa_mask);
  sigaddset(&stop.sa_mask, SIGINT);
  sigaddset(&stop.sa_mask, SIGTERM);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
}

bool haveProgram(const std::string& name) {
  const std::string command = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace testing_support
