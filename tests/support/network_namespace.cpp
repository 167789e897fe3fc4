/*
 * Wraps the `ip` command to create, configure and delete a named network namespace, and runs test
 * code inside it. Steps that must succeed go through mustRun, which throws with the command line;
 * the deletions call runCommand directly and ignore its result, because the namespace may not
 * exist.
 */
#include "support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/command.h"

namespace testing_support {
namespace {

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

void mustRun(const std::vector<std::string>& argv) {
  if (runCommand(argv) != 0) throw std::runtime_error("command failed: " + joined(argv));
}

}  // namespace

bool NetworkNamespace::available() { return geteuid() == 0 && haveProgram("ip"); }

NetworkNamespace::NetworkNamespace(const std::string& prefix) {
  // Shared by all instances in the process, so that two with the same prefix still get different
  // names.
  static std::atomic<int> counter{0};
  name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  runCommand({"ip", "netns", "del", name_});  // a leftover of a crashed run
  mustRun({"ip", "netns", "add", name_});
  listed_ = Leftover::networkNamespace(name_);
  try {
    ip({"link", "set", "lo", "up"});
  } catch (...) {
    // The destructor does not run when the constructor throws, so the namespace has to be deleted
    // here.
    runCommand({"ip", "netns", "del", name_});
    throw;
  }
}

NetworkNamespace::~NetworkNamespace() { runCommand({"ip", "netns", "del", name_}); }

void NetworkNamespace::ip(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  mustRun(argv);
}

void NetworkNamespace::run(const std::function<void()>& work) const {
  // An exception that leaves a thread's function ends the program, so it is carried across the
  // join and thrown again in the caller.
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      const std::string path = "/run/netns/" + name_;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      // Changes the network namespace of this thread only; the caller's thread stays where it was,
      // and the descriptor is not needed after the switch.
      const int entered = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (entered != 0) throw std::runtime_error("setns failed for " + path);
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testing_support
