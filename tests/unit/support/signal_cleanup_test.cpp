// What a program that starts child processes and makes temporary folders and network
// namespaces leaves behind when a signal ends it. The program is a forked copy of this test,
// which adopts the orphans (as a subreaper) to see how they end.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "support/child_process.h"
#include "support/command.h"
#include "support/network_namespace.h"
#include "support/signal_cleanup.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  bool cleanUp;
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

// What the program made, as it reports it through a pipe.
struct Made {
  pid_t sleeper = -1;
  char folder[256] = {};
  char space[64] = {};
};

// Whether `pid` has ended within `limit`: reaped here, where its program left it, or gone
// already, reaped by its program.
bool ended(pid_t pid, std::chrono::milliseconds limit) {
  return testing_support::waitUntil(
      [&] { return waitpid(pid, nullptr, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH); }, limit);
}

bool namespaceExists(const std::string& name) {
  std::error_code ignored;
  return !name.empty() && std::filesystem::exists("/run/netns/" + name, ignored);
}

class SignalledProgram : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_P(SignalledProgram, LeavesNothingBehindOnlyWhenAsked) {
  const Case& c = GetParam();
  // The namespace only where this process may make one (as root, with `ip`).
  const bool withNamespace = testing_support::NetworkNamespace::available();
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    close(pipe[0]);
    if (c.cleanUp) testing_support::cleanUpOnSignals();
    testing_support::ChildProcess sleeper({"sleep", "60"});
    testing_support::TempDir folder;
    std::optional<testing_support::NetworkNamespace> space;
    if (withNamespace) space.emplace("zez-cleanup");
    Made made;
    made.sleeper = sleeper.pid();
    std::strncpy(made.folder, folder.path().c_str(), sizeof made.folder - 1);
    if (space) std::strncpy(made.space, space->name().c_str(), sizeof made.space - 1);
    if (write(pipe[1], &made, sizeof made) != sizeof made) _exit(1);
    for (;;) pause();
  }
  close(pipe[1]);
  Made made;
  pollfd ready{pipe[0], POLLIN, 0};
  const bool started = poll(&ready, 1, 10'000) == 1 && read(pipe[0], &made, sizeof made) == sizeof made;
  close(pipe[0]);
  // Whatever the outcome, nothing started here outlives the test.
  struct RemoveAll {
    const Made& made;
    ~RemoveAll() {
      if (made.sleeper > 0 && kill(made.sleeper, SIGKILL) == 0) reaped(made.sleeper, 10s);
      std::error_code ignored;
      if (made.folder[0] != 0) std::filesystem::remove_all(made.folder, ignored);
      if (namespaceExists(made.space)) testing_support::runCommand({"ip", "netns", "del", made.space});
    }
  } removeAll{made};
  kill(program, c.signal);
  const auto programStatus = reaped(program, 10s);
  ASSERT_TRUE(started) << "the program did not start";
  ASSERT_TRUE(programStatus) << "the program did not end";
  EXPECT_TRUE(WIFSIGNALED(*programStatus) && WTERMSIG(*programStatus) == c.signal)
      << "the program did not end as the signal has it: status " << *programStatus;

  std::error_code ignored;
  const bool folderLeft = std::filesystem::exists(made.folder, ignored);
  if (c.cleanUp) {
    EXPECT_TRUE(ended(made.sleeper, 5s)) << "the child outlived its program";
    EXPECT_FALSE(folderLeft) << made.folder;
    EXPECT_FALSE(namespaceExists(made.space)) << made.space;
  } else {
    // Without the clean-up all of it stays: the fault it mends, and a sign that this test
    // would see it. The child runs on in a process group of its own.
    EXPECT_FALSE(ended(made.sleeper, 500ms)) << "the child ended with its program although nothing stopped it";
    EXPECT_TRUE(folderLeft) << made.folder;
    if (withNamespace) {
      EXPECT_TRUE(namespaceExists(made.space)) << made.space;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CleanUp, SignalledProgram,
                         testing::Values(Case{"Terminated", true, SIGTERM}, Case{"Interrupted", true, SIGINT},
                                         Case{"TerminatedUnasked", false, SIGTERM}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
