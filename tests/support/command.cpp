/*
 * Waits for a child process and folds its wait status into one number: an ordinary exit gives its
 * own code, while a timeout or an end by a signal gives -1.
 */
#include "support/command.h"

#include <sys/wait.h>

#include "support/child_process.h"

namespace testing_support {

int runCommand(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  ChildProcess child(std::move(argv));
  const int status = child.wait(limit);
  if (status == -1) {
    child.stop();
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
