// What a program that starts child processes leaves behind when a signal ends it. The program
// is a forked copy of this test, which adopts the orphans (as a subreaper) to see how they end.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>

#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  bool stopChildren;
  int signal;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The status of `pid`, a child of this process, once it ended within `limit`.
std::optional<int> reaped(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  pid_t ended = 0;
  testing_support::waitUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) == pid; }, limit);
  if (ended != pid) return std::nullopt;
  return status;
}

class SignalledProgram : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_P(SignalledProgram, StopsItsChildrenOnlyWhenAsked) {
  const Case& c = GetParam();
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    close(pipe[0]);
    if (c.stopChildren) testing_support::stopChildrenOnSignals();
    testing_support::ChildProcess sleeper({"sleep", "60"});
    const pid_t pid = sleeper.pid();
    if (write(pipe[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    for (;;) pause();
  }
  close(pipe[1]);
  pid_t sleeper = -1;
  pollfd ready{pipe[0], POLLIN, 0};
  const bool started = poll(&ready, 1, 10'000) == 1 && read(pipe[0], &sleeper, sizeof sleeper) == sizeof sleeper;
  close(pipe[0]);
  // Whatever the outcome, nothing started here outlives the test.
  std::optional<int> sleeperStatus;
  struct StopSleeper {
    pid_t pid;
    std::optional<int>& status;
    ~StopSleeper() {
      if (pid > 0 && !status) {
        kill(pid, SIGKILL);
        reaped(pid, 10s);
      }
    }
  } stopSleeper{sleeper, sleeperStatus};
  kill(program, c.signal);
  const auto programStatus = reaped(program, 10s);
  ASSERT_TRUE(started) << "the program did not start its child";
  ASSERT_TRUE(programStatus) << "the program did not end";
  EXPECT_TRUE(WIFSIGNALED(*programStatus) && WTERMSIG(*programStatus) == c.signal)
      << "the program did not end as the signal has it: status " << *programStatus;

  sleeperStatus = reaped(sleeper, c.stopChildren ? 10s : 500ms);
  if (c.stopChildren) {
    ASSERT_TRUE(sleeperStatus) << "the child outlived its program";
    EXPECT_TRUE(WIFSIGNALED(*sleeperStatus) && WTERMSIG(*sleeperStatus) == SIGTERM) << "status " << *sleeperStatus;
  } else {
    // Without the handler the child runs on, in a process group of its own: the fault the
    // handler mends, and a sign that this test would see it.
    EXPECT_FALSE(sleeperStatus) << "the child ended with its program although nothing stopped it";
  }
}

INSTANTIATE_TEST_SUITE_P(ChildProcess, SignalledProgram,
                         testing::Values(Case{"Terminated", true, SIGTERM}, Case{"Interrupted", true, SIGINT},
                                         Case{"TerminatedUnasked", false, SIGTERM}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
