// One copy per user and store folder: where the socket and the locks may live, handing a
// launch over to the copy that runs, a socket left by a dead copy, a lock held by a copy
// that does not answer, and clients that never end their line, send nothing, or come when
// the descriptors have run out.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper/single_instance.h"
#include "platform/file_descriptor.h"
#include "support/temp_dir.h"
#include "unit/helper/event_loop.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A raw socket at `path`: bound and listening, or only bound and closed at once, which
// leaves the file of a dead copy's socket.
int bindSocket(const fs::path& path, bool listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int number = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(number, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(number, 8), 0);
    return number;
  }
  ::close(number);
  return -1;
}

// A client on its own thread: sends `bytes`, then waits for the other end to close.
class Client {
 public:
  Client(const fs::path& path, std::string bytes) {
    thread_ = std::thread([this, path, bytes = std::move(bytes)] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      const int number = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(number, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        for (std::size_t at = 0; at < bytes.size();) {
          const ssize_t sent = ::send(number, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
          if (sent <= 0) break;
          at += static_cast<std::size_t>(sent);
          sent_ = at;
        }
        char byte;
        while (::recv(number, &byte, 1, 0) > 0) {
        }
      }
      ::close(number);
      closed_ = true;
    });
  }
  ~Client() { thread_.join(); }

  bool closed() const { return closed_; }
  std::size_t sent() const { return sent_; }

 private:
  std::atomic<bool> closed_ = false;
  std::atomic<std::size_t> sent_ = 0;
  std::thread thread_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::coreApplication(); }

  SingleInstanceOptions options(std::chrono::milliseconds wait = 2s) const {
    return {store_.path() / "store", runtime_.path().string(), wait};
  }

  testing_support::TempDir store_;
  testing_support::TempDir runtime_;
};

TEST_F(SingleInstanceTest, TheSocketLivesInTheRuntimeFolderOnlyWhenOnlyThisUserCanWriteThere) {
  const fs::path store = store_.path();
  const fs::path folder = runtime_.path() / "run";
  fs::create_directory(folder);
  std::ofstream(runtime_.path() / "file") << "x";
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    mode_t mode;
    bool inRuntime;
  };
  const Case cases[] = {
      {"unset", std::nullopt, 0700, false},
      {"empty", std::string(), 0700, false},
      {"private", folder.string(), 0700, true},
      {"readable by others", folder.string(), 0755, true},
      {"writable by the group", folder.string(), 0770, false},
      {"writable by all", folder.string(), 0777, false},
      {"writable by all, sticky", folder.string(), 01777, false},
      {"relative", std::string("run"), 0700, false},
      {"missing", (runtime_.path() / "missing").string(), 0700, false},
      {"a file", (runtime_.path() / "file").string(), 0700, false},
  };
  for (const Case& c : cases) {
    ::chmod(folder.c_str(), c.mode);
    const InstancePaths paths = instancePaths(store, c.runtime);
    EXPECT_EQ(paths.socket.parent_path(), c.inRuntime ? folder : store) << c.name;
    EXPECT_EQ(paths.lock, store / "instance.lock") << c.name << ": one lock per store, whatever the environment";
    EXPECT_EQ(paths.runtimeLock.parent_path(), c.inRuntime ? folder : fs::path()) << c.name;
    const bool quietlySkipped = !c.runtime || c.runtime->empty();
    EXPECT_EQ(paths.runtimeFolderRefused.empty(), c.inRuntime || quietlySkipped)
        << c.name << ": " << paths.runtimeFolderRefused;
  }
  ::chmod(folder.c_str(), 0700);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const InstancePaths paths = instancePaths(store, folder.string());
    EXPECT_EQ(paths.socket.parent_path(), store);
    EXPECT_NE(paths.runtimeFolderRefused.find("belongs to user 65534"), std::string::npos)
        << paths.runtimeFolderRefused;
  }
}

TEST_F(SingleInstanceTest, EachStoreFolderHasItsOwnNameWhateverItsSpelling) {
  const fs::path store = store_.path() / "a";
  fs::create_directories(store);
  fs::create_directory_symlink(store, store_.path() / "link");
  const auto name = [&](const fs::path& folder) { return instancePaths(folder, runtime_.path().string()).socket; };
  EXPECT_EQ(name(store), name(store_.path() / "b" / ".." / "a"));
  EXPECT_EQ(name(store), name(store_.path() / "link"));
  EXPECT_NE(name(store), name(store_.path() / "b"));
  EXPECT_EQ(name(store).filename().string().rfind("app.zezudazudo.Helper-", 0), 0u) << name(store);
}

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsMessageToTheFirstCopy) {
  SingleInstance first(options());
  int reopened = 0;
  QObject::connect(&first, &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
  ASSERT_EQ(first.start(SingleInstance::kReopenMessage), InstanceStart::first) << first.problem();
  EXPECT_TRUE(first.problem().empty()) << first.problem();
  EXPECT_TRUE(fs::is_directory(store_.path() / "store")) << "the store folder is made as the store would";
  struct stat status {};
  ASSERT_EQ(::stat(first.paths().socket.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 077, 0u);

  Client loginItem(first.paths().socket, std::string(SingleInstance::kLoginItemMessage) + "\n");
  ASSERT_TRUE(testing::pumpUntil([&] { return loginItem.closed(); })) << "the first copy closes after the line";
  EXPECT_EQ(reopened, 0) << "the login item's launch shows no window";
  // The launch blocks the GUI thread, as it does before the event loop runs.
  SingleInstance second(options());
  EXPECT_EQ(second.start(SingleInstance::kReopenMessage), InstanceStart::handedOver);
  EXPECT_TRUE(testing::pumpUntil([&] { return reopened == 1; }));
}

// A launch from a session with another runtime folder, or none, finds the socket the
// holder's lock names; a store folder that others may write is made private first.
TEST_F(SingleInstanceTest, ALaunchFromAnotherSessionReachesTheCopyThatRuns) {
  fs::create_directories(store_.path() / "store");
  ::chmod((store_.path() / "store").c_str(), 0777);
  SingleInstance first(options());
  int reopened = 0;
  QObject::connect(&first, &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
  ASSERT_EQ(first.start(SingleInstance::kReopenMessage), InstanceStart::first) << first.problem();
  EXPECT_EQ(fs::status(store_.path() / "store").permissions(), fs::perms::owner_all);
  testing_support::TempDir otherRuntime;
  const std::optional<std::string> runtimes[] = {std::nullopt, otherRuntime.path().string()};
  for (const auto& runtime : runtimes) {
    SingleInstance later({store_.path() / "store", runtime, 2s});
    EXPECT_EQ(later.start(SingleInstance::kReopenMessage), InstanceStart::handedOver) << runtime.value_or("unset");
  }
  EXPECT_TRUE(testing::pumpUntil([&] { return reopened == 2; }));
}

// A socket file without a copy behind it is replaced; while a copy holds the lock, nobody
// removes its socket, however late it listens, and a copy that never answers keeps the
// launch from running beside it.
TEST_F(SingleInstanceTest, OnlyTheHolderOfTheLockRemovesASocket) {
  const InstancePaths paths = instancePaths(store_.path() / "store", runtime_.path().string());
  fs::create_directories(store_.path() / "store");
  bindSocket(paths.socket, false);
  {
    SingleInstance afterACrash(options());
    EXPECT_EQ(afterACrash.start(SingleInstance::kReopenMessage), InstanceStart::first) << afterACrash.problem();
    SingleInstance later(options());
    EXPECT_EQ(later.start(SingleInstance::kReopenMessage), InstanceStart::handedOver);
  }

  const int holder = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  fs::remove(paths.socket);
  SingleInstance waiting(options(300ms));
  EXPECT_EQ(waiting.start(SingleInstance::kReopenMessage), InstanceStart::unanswered);
  EXPECT_NE(waiting.problem().find(paths.lock.string()), std::string::npos) << waiting.problem();
  EXPECT_FALSE(fs::exists(paths.socket)) << "the waiting launch does not listen";

  // The holder listens while the launch waits: the launch hands over.
  int listening = -1;
  std::thread listener([&] {
    std::this_thread::sleep_for(100ms);
    listening = bindSocket(paths.socket, true);
  });
  SingleInstance late(options(10s));
  EXPECT_EQ(late.start(SingleInstance::kReopenMessage), InstanceStart::handedOver) << late.problem();
  listener.join();
  ::close(listening);
  ::close(holder);
}

// A store folder that cannot hold the lock (a link, as a user who moved the folder leaves
// it, or a file) leaves the guard to the runtime folder's lock; without a runtime folder
// there is no guard and the launch says why. The folder a link names stays as it was: no
// lock in it, its mode kept.
TEST_F(SingleInstanceTest, AStoreFolderThatCannotHoldTheLockLeavesTheGuardToTheRuntimeFolder) {
  const auto elsewhere = store_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* problem;
  } cases[] = {
      {"file", [](const fs::path& at) { std::ofstream(at) << "a file where the store folder belongs"; },
       "it is not a folder"},
      {"link", [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); }, "it is a link"},
  };
  for (const auto& [name, make, problem] : cases) {
    SCOPED_TRACE(name);
    const auto folder = store_.path() / name;
    make(folder);
    SingleInstance alone({folder, std::nullopt});
    EXPECT_EQ(alone.start(SingleInstance::kReopenMessage), InstanceStart::unguarded);
    EXPECT_NE(alone.problem().find(folder.string()), std::string::npos) << alone.problem();
    EXPECT_NE(alone.problem().find(problem), std::string::npos) << alone.problem();
    EXPECT_NE(alone.problem().find("XDG_RUNTIME_DIR is not set"), std::string::npos) << alone.problem();

    SingleInstance first({folder, runtime_.path().string()});
    int reopened = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
    ASSERT_EQ(first.start(SingleInstance::kReopenMessage), InstanceStart::first) << first.problem();
    EXPECT_EQ(first.paths().socket.parent_path(), runtime_.path());
    SingleInstance second({folder, runtime_.path().string()});
    EXPECT_EQ(second.start(SingleInstance::kReopenMessage), InstanceStart::handedOver) << second.problem();
    EXPECT_TRUE(testing::pumpUntil([&] { return reopened == 1; }));
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A copy of a version that locked the store folder alone still keeps a later launch out,
// and a later launch that finds the store folder's lock free waits for the holder of the
// runtime folder's.
TEST_F(SingleInstanceTest, EitherLockHeldKeepsALaunchOut) {
  const InstancePaths paths = instancePaths(store_.path() / "store", runtime_.path().string());
  fs::create_directories(store_.path() / "store");
  for (const fs::path& held : {paths.lock, paths.runtimeLock}) {
    SCOPED_TRACE(held);
    const platform::FileDescriptor holder(::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    SingleInstance waiting(options(300ms));
    EXPECT_EQ(waiting.start(SingleInstance::kReopenMessage), InstanceStart::unanswered);
    EXPECT_NE(waiting.problem().find(held.string()), std::string::npos) << waiting.problem();
  }
  SingleInstance first(options());
  ASSERT_EQ(first.start(SingleInstance::kReopenMessage), InstanceStart::first) << first.problem();
  for (const fs::path& lock : {paths.lock, paths.runtimeLock}) {
    const platform::FileDescriptor other(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << lock << " is not held";
  }
}

// A client that never ends its line, or sends a long one, is cut off after a few bytes; the
// copy goes on answering.
TEST_F(SingleInstanceTest, AClientIsReadForOneShortLineOnly) {
  SingleInstance instance(options());
  int reopened = 0;
  QObject::connect(&instance, &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
  ASSERT_EQ(instance.start(SingleInstance::kReopenMessage), InstanceStart::first);
  const std::size_t endless = std::size_t(16) << 20;
  for (const std::string& bytes : {std::string(endless, 'x'), std::string(1000, ' ') + "reopen\n"}) {
    Client client(instance.paths().socket, bytes);
    ASSERT_TRUE(testing::pumpUntil([&] { return client.closed(); }, 20s)) << bytes.size();
    EXPECT_LT(client.sent(), endless / 4) << "the copy read on";
  }
  EXPECT_EQ(reopened, 0);
  Client reopen(instance.paths().socket, "reopen\n");
  ASSERT_TRUE(testing::pumpUntil([&] { return reopen.closed(); }));
  EXPECT_EQ(reopened, 1);
}

// Clients that send nothing: each has its few seconds for its line, and of more than the
// copy serves at once the oldest go first; a launch is answered meanwhile.
TEST_F(SingleInstanceTest, SilentClientsAreBoundedInNumberAndTime) {
  auto settings = options();
  settings.lineTime = 2s;
  SingleInstance instance(settings);
  int reopened = 0;
  QObject::connect(&instance, &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
  ASSERT_EQ(instance.start(SingleInstance::kReopenMessage), InstanceStart::first);
  constexpr std::size_t most = SingleInstance::kMostClients;
  constexpr std::size_t extra = 4;
  std::vector<std::unique_ptr<Client>> silent;
  for (std::size_t i = 0; i < most + extra; ++i) {
    silent.push_back(std::make_unique<Client>(instance.paths().socket, ""));
    // One at a time: each one more than the copy serves closes the oldest.
    ASSERT_TRUE(testing::pumpUntil([&] { return i < most ? instance.clientCount() == i + 1 : silent[i - most]->closed(); }))
        << i;
  }
  EXPECT_EQ(instance.clientCount(), most);
  for (std::size_t i = extra; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->closed()) << i;
  Client reopen(instance.paths().socket, "reopen\n");
  EXPECT_TRUE(testing::pumpUntil([&] { return reopened == 1 && reopen.closed(); }));
  const auto allClosed = [&] {
    return std::all_of(silent.begin(), silent.end(), [](const auto& client) { return client->closed(); });
  };
  EXPECT_TRUE(testing::pumpUntil(allClosed, 5s));
  EXPECT_EQ(instance.clientCount(), 0u);
}

// With no descriptor left the accept fails: the copy says so, keeps its socket and takes
// the waiting launch once descriptors are back.
TEST_F(SingleInstanceTest, AnAcceptThatFailsIsLoggedAndTriedAgain) {
  std::vector<std::string> lines;
  auto settings = options();
  settings.log = [&lines](const std::string& line) { lines.push_back(line); };
  SingleInstance instance(settings);
  int reopened = 0;
  QObject::connect(&instance, &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
  ASSERT_EQ(instance.start(SingleInstance::kReopenMessage), InstanceStart::first);
  const platform::FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, instance.paths().socket.c_str(), sizeof address.sun_path - 1);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free number is the next one the accept would take.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowestFree);
  rlimit exhausted = before;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(client.get(), "reopen\n", 7, MSG_NOSIGNAL), 7);
  const bool logged = testing::pumpUntil([&] { return !lines.empty(); }, 2s);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(logged);
  EXPECT_NE(lines[0].find("cannot take a connection: Too many open files"), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::exists(instance.paths().socket));
  EXPECT_TRUE(testing::pumpUntil([&] { return reopened == 1; }, 3s));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("takes connections again"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace helper
