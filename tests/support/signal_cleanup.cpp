#include "support/signal_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "support/command.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

struct Entry {
  Leftover::Kind kind;
  pid_t pid = 0;
  std::string name;
};

// Never destroyed: a signal may come while the program's statics are being destroyed.
struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t next = 1;
};

Registry& registry() {
  static auto* const listed = new Registry;
  return *listed;
}

std::uint64_t list(Entry entry) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto id = r.next++;
  r.entries.emplace(id, std::move(entry));
  return id;
}

void unlist(std::uint64_t id) {
  if (id == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.erase(id);
}

// What is listed and not yet in `handled`, which it is added to.
std::vector<Entry> takeListed(std::set<std::uint64_t>& handled) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Entry> found;
  for (const auto& [id, entry] : r.entries) {
    if (handled.insert(id).second) found.push_back(entry);
  }
  return found;
}

// The program that asked for the clean-up, and the thread that does it, for the handler: a
// child between its fork and its exec has the handler too, and must stop nothing.
std::atomic<pid_t> owner{0};
pthread_t cleaner;
std::atomic<bool> cleaning{false};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Runs on whichever thread the signal came to, and only hands it on: a handler may neither
// lock nor allocate, and the clean-up does both.
void handOn(int signal) {
  const int saved = errno;
  if (getpid() == owner.load()) {
    pthread_kill(cleaner, signal);
  } else {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
  }
  errno = saved;
}

bool ended(pid_t pid) {
  const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
  // The program's own thread may have reaped it first.
  return reaped == pid || (reaped < 0 && errno == ECHILD);
}

// The whole group, so that what the child started itself goes too; a child that has not yet
// made its group is signalled alone.
void signalGroup(pid_t pid, int signal) {
  if (kill(-pid, signal) != 0) kill(pid, signal);
}

void stopChildren(std::vector<Entry> children) {
  for (const auto& child : children) signalGroup(child.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    std::erase_if(children, [](const Entry& child) { return ended(child.pid); });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& child : children) {
    signalGroup(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
}

void cleanUp() {
  // The program's threads run on, and one that sees its child end may make the next thing it
  // needs: the clean-up goes round again until a round finds nothing new.
  std::set<std::uint64_t> handled;
  for (int round = 0; round < 10; ++round) {
    const auto found = takeListed(handled);
    if (found.empty()) return;
    const auto of = [&found](Leftover::Kind kind) {
      std::vector<Entry> some;
      std::copy_if(found.begin(), found.end(), std::back_inserter(some), [kind](const Entry& e) { return e.kind == kind; });
      return some;
    };
    // The children first: they may run in the namespaces and write into the folders.
    stopChildren(of(Leftover::Kind::childProcess));
    for (const auto& space : of(Leftover::Kind::networkNamespace)) runCommand({"ip", "netns", "del", space.name});
    for (const auto& path : of(Leftover::Kind::path)) {
      std::error_code ignored;
      std::filesystem::remove_all(path.name, ignored);
    }
  }
}

// The program's own threads meet the clean-up's work: a child that ended under them, a
// folder gone. One that gives up and aborts, as an uncaught exception does, waits here for
// the clean-up to end the program, which would otherwise end half done.
void waitForCleanUpOnAbort(int) {
  for (;;) pause();
}

[[noreturn]] void cleanUpOnSignal() {
  const sigset_t stops = stopSignals();
  int signal = 0;
  while (sigwait(&stops, &signal) != 0) {
  }
  cleaning = true;
  struct sigaction waitOnAbort {};
  waitOnAbort.sa_handler = waitForCleanUpOnAbort;
  sigaction(SIGABRT, &waitOnAbort, nullptr);
  try {
    cleanUp();
  } catch (...) {
    // What could not be removed stays; the program still ends.
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(signal, &byDefault, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// A program that ends by itself while the clean-up runs (its children stopped under it, say)
// waits for the clean-up to end it; so does one that aborts, as above.
void waitForCleanUp() {
  if (!cleaning.load()) return;
  for (;;) pause();
}

}  // namespace

Leftover Leftover::child(pid_t pid) { return Leftover(list({Kind::childProcess, pid, {}})); }

Leftover Leftover::networkNamespace(std::string name) {
  return Leftover(list({Kind::networkNamespace, 0, std::move(name)}));
}

Leftover Leftover::path(std::string path) { return Leftover(list({Kind::path, 0, std::move(path)})); }

Leftover::~Leftover() { unlist(id_); }

Leftover::Leftover(Leftover&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Leftover& Leftover::operator=(Leftover&& other) noexcept {
  if (this != &other) {
    unlist(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void cleanUpOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The cleaner is the one thread that takes the signals from the queue, so it starts with
    // them blocked; every other thread keeps them and hands them on.
    const sigset_t stops = stopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    std::thread thread(cleanUpOnSignal);
    cleaner = thread.native_handle();
    thread.detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    owner = getpid();
    std::atexit(waitForCleanUp);
    struct sigaction action {};
    action.sa_handler = handOn;
    action.sa_mask = stops;
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  });
}

}  // namespace testing_support
