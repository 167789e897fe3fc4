#include "helper/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "helper/application_identifier.h"
#include "helper/helper_log.h"
#include "platform/atomic_file.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string systemReason(int error) { return std::generic_category().message(error); }

// Every spelling of one folder (relative, with "..", through a link) names one copy.
std::string folderDigest(const fs::path& folder) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(fs::absolute(folder), error);
  if (error) canonical = fs::absolute(folder).lexically_normal();
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(canonical.string()), QCryptographicHash::Sha256).toHex();
  return digest.left(16).toStdString();
}

// None when the path does not fit a socket address.
std::optional<sockaddr_un> socketAddress(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A lock file of this user's own at `path`, or why there is none.
int openLock(const fs::path& path, std::string& reason) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    reason = "cannot open the instance lock " + path.string() + ": " + systemReason(errno);
    return -1;
  }
  // The lock names the socket that later launches connect to: only this user's own file.
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid()) {
    ::close(descriptor);
    reason = "the instance lock " + path.string() + " is not a file of this user's";
    return -1;
  }
  return descriptor;
}

}  // namespace

struct SingleInstance::LockFile {
  LockFile(fs::path at, int descriptor) : path(std::move(at)), file(descriptor) {}
  const fs::path path;
  const platform::FileDescriptor file;
  bool held = false;
};

struct SingleInstance::Client {
  Client(int descriptor, Clock::time_point until) : socket(descriptor), deadline(until) {}
  ~Client() {
    // Its own notification may be what drops the client: the notifier goes once that is
    // over, and never watches the descriptor once it is closed.
    if (!notifier) return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const platform::FileDescriptor socket;
  const Clock::time_point deadline;
  std::unique_ptr<QSocketNotifier> notifier;
  std::string line;
};

std::optional<std::string> unsafeFolderReason(const fs::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return systemReason(errno);
  if (!S_ISDIR(status.st_mode)) return "it is not a folder";
  if (status.st_uid != ::getuid()) return "it belongs to user " + std::to_string(status.st_uid);
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("others may write in it (mode ") + mode + ")";
  }
  return std::nullopt;
}

InstancePaths instancePaths(const fs::path& storeFolder, const std::optional<std::string>& runtimeFolder) {
  InstancePaths paths;
  paths.lock = storeFolder / "instance.lock";
  const std::string name = std::string(kApplicationIdentifier) + "-" + folderDigest(storeFolder);
  fs::path folder = storeFolder;
  // Empty counts as unset.
  if (runtimeFolder && !runtimeFolder->empty()) {
    // The base-directory rules ignore a relative path, as if the variable were unset.
    if (!fs::path(*runtimeFolder).is_absolute()) {
      paths.runtimeFolderRefused = "XDG_RUNTIME_DIR is not an absolute path";
    } else if (const auto reason = unsafeFolderReason(*runtimeFolder)) {
      paths.runtimeFolderRefused = "XDG_RUNTIME_DIR (" + *runtimeFolder + ") is not safe: " + *reason;
    } else {
      folder = *runtimeFolder;
      paths.runtimeLock = folder / (name + ".lock");
    }
  }
  paths.socket = folder / (name + ".socket");
  return paths;
}

SingleInstance::SingleInstance(SingleInstanceOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  acceptRetry_.setSingleShot(true);
  connect(&acceptRetry_, &QTimer::timeout, this, [this] {
    acceptNotifier_->setEnabled(true);
    acceptClients();
  });
  lineDeadline_.setSingleShot(true);
  connect(&lineDeadline_, &QTimer::timeout, this, [this] { dropExpired(); });
}

SingleInstance::~SingleInstance() {
  clients_.clear();
  acceptNotifier_.reset();
  // Removed while the locks still say that the socket is this copy's.
  if (listener_) {
    std::error_code ignored;
    fs::remove(paths_.socket, ignored);
  }
}

InstanceStart SingleInstance::start(const std::string& message) {
  try {
    platform::createDirectories(options_.storeFolder, 0700);
  } catch (const std::system_error&) {
    // The checks below name what is wrong with it.
  }
  paths_ = instancePaths(options_.storeFolder, options_.runtimeFolder);
  openLocks();
  const auto deadline = Clock::now() + options_.answerWait;
  while (true) {
    const auto busy = takeLocks();
    if (locks_.empty()) return InstanceStart::unguarded;
    if (!busy) {
      problem_.clear();
      listen();
      return InstanceStart::first;
    }
    // The holder listens right after it locks; a moment may pass before it does.
    const LockFile& lock = *locks_[*busy];
    const fs::path socket = holderSocket(lock);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (handOver(socket, message, std::max(left, std::chrono::milliseconds(50)))) return InstanceStart::handedOver;
    if (Clock::now() >= deadline) {
      problem_ = "another copy holds " + lock.path.string() + " but took no message on " + socket.string();
      return InstanceStart::unanswered;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The store folder's lock first, then the runtime folder's, so that two launches never
// each hold one and wait for the other. problem_ gathers why a lock cannot be had.
void SingleInstance::openLocks() {
  const auto& folder = options_.storeFolder;
  std::string refused;
  // The store uses no folder that is a link, and the lock puts nothing into what it names.
  struct stat link {};
  if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    refused = "the store folder " + folder.string() + " cannot hold the instance lock: it is a link";
  } else {
    // Others who may write in the store folder could take the lock's place; the store keeps
    // the folder at 700 anyway, and the lock needs that before the store exists.
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
        (status.st_mode & 077) != 0) {
      ::chmod(folder.c_str(), 0700);
    }
    if (const auto reason = unsafeFolderReason(folder)) {
      refused = "the store folder " + folder.string() + " cannot hold the instance lock: " + *reason;
    } else if (const int descriptor = openLock(paths_.lock, refused); descriptor >= 0) {
      locks_.push_back(std::make_unique<LockFile>(paths_.lock, descriptor));
    }
  }
  std::string runtimeRefused;
  if (!paths_.runtimeLock.empty()) {
    if (const int descriptor = openLock(paths_.runtimeLock, runtimeRefused); descriptor >= 0) {
      locks_.push_back(std::make_unique<LockFile>(paths_.runtimeLock, descriptor));
    }
  } else {
    runtimeRefused = paths_.runtimeFolderRefused.empty() ? "XDG_RUNTIME_DIR is not set" : paths_.runtimeFolderRefused;
  }
  problem_ = refused.empty() ? runtimeRefused : runtimeRefused.empty() ? refused : refused + "; " + runtimeRefused;
}

std::optional<std::size_t> SingleInstance::takeLocks() {
  for (std::size_t index = 0; index < locks_.size();) {
    LockFile& lock = *locks_[index];
    if (lock.held || ::flock(lock.file.get(), LOCK_EX | LOCK_NB) == 0) {
      lock.held = true;
      ++index;
      continue;
    }
    if (errno == EWOULDBLOCK || errno == EINTR) {
      // Held while this launch waits, a lock would keep a third launch from the holder.
      for (const auto& taken : locks_) {
        if (taken->held) ::flock(taken->file.get(), LOCK_UN);
        taken->held = false;
      }
      return index;
    }
    problem_ += (problem_.empty() ? "" : "; ") + std::string("cannot lock ") + lock.path.string() + ": " +
                systemReason(errno);
    locks_.erase(locks_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return std::nullopt;
}

// The holder names its socket in its locks, so that a launch whose runtime folder differs
// (another session's, or none) still finds it; until it has, the socket this launch would
// have used.
fs::path SingleInstance::holderSocket(const LockFile& lock) const {
  char text[PATH_MAX + 1];
  const ssize_t length = ::pread(lock.file.get(), text, sizeof text, 0);
  if (length <= 1 || text[length - 1] != '\n') return paths_.socket;
  const fs::path named(std::string(text, static_cast<std::size_t>(length - 1)));
  return named.is_absolute() ? named : paths_.socket;
}

// A plain blocking socket: the holder's kernel queues the connection and the line even
// while its event loop is busy. Its queue may be full, so the wait is bounded.
bool SingleInstance::handOver(const fs::path& socket, const std::string& message, std::chrono::milliseconds wait) {
  const auto address = socketAddress(socket);
  if (!address) return false;
  const platform::FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timeval limit{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait - seconds).count())};
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
  const std::string line = message + "\n";
  return ::send(client.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

void SingleInstance::listen() {
  const auto unreachable = [this](const std::string& reason) {
    problem_ = "later launches cannot reach this copy: " + paths_.socket.string() + ": " + reason;
    listener_.reset();
  };
  // Whoever held the locks before died, so a socket at the name is theirs and dead.
  std::error_code ignored;
  fs::remove(paths_.socket, ignored);
  const auto address = socketAddress(paths_.socket);
  if (!address) return unreachable("the path is too long for a socket");
  listener_.emplace(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener_->get() < 0) return unreachable(systemReason(errno));
  // Nobody can connect before listen(), so the socket is this user's alone from the start.
  if (::bind(listener_->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(paths_.socket.c_str(), 0600) != 0 || ::listen(listener_->get(), SOMAXCONN) != 0) {
    const int error = errno;
    fs::remove(paths_.socket, ignored);
    return unreachable(systemReason(error));
  }
  acceptNotifier_ = std::make_unique<QSocketNotifier>(listener_->get(), QSocketNotifier::Read);
  connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, [this] { acceptClients(); });
  const std::string line = paths_.socket.string() + "\n";
  for (const auto& lock : locks_) {
    if (::ftruncate(lock->file.get(), 0) != 0 ||
        ::pwrite(lock->file.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
      problem_ = "later launches from other sessions may not reach this copy: cannot write " + lock->path.string() +
                 ": " + systemReason(errno);
    }
  }
}

void SingleInstance::acceptClients() {
  // A burst is taken in turns, so that the event loop reads the clients it keeps between.
  for (std::size_t taken = 0; taken < kMostClients; ++taken) {
    const int descriptor = ::accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // The connection waits in the socket's queue, which would wake the loop at once again.
      if (!acceptFailing_) {
        log("Zezudazudo Helper: the instance socket " + paths_.socket.string() + " cannot take a connection: " +
            systemReason(errno) + "; it tries again every " + std::to_string(kAcceptPause.count()) + " ms");
      }
      acceptFailing_ = true;
      acceptNotifier_->setEnabled(false);
      acceptRetry_.start(kAcceptPause);
      return;
    }
    if (acceptFailing_) {
      acceptFailing_ = false;
      log("Zezudazudo Helper: the instance socket takes connections again");
    }
    auto client = std::make_unique<Client>(descriptor, Clock::now() + options_.lineTime);
    // A launch has sent its line before this turn: most clients are done with at once.
    if (!readLine(*client)) continue;
    if (clients_.size() >= kMostClients) clients_.pop_front();
    client->notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    connect(client->notifier.get(), &QSocketNotifier::activated, this, [this, kept = client.get()] {
      if (!readLine(*kept)) drop(*kept);
    });
    clients_.push_back(std::move(client));
    if (!lineDeadline_.isActive()) dropExpired();
  }
}

bool SingleInstance::readLine(Client& client) {
  char buffer[kLineLimit];
  while (true) {
    const ssize_t count = ::recv(client.socket.get(), buffer, kLineLimit - client.line.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (count == 0) return false;
    client.line.append(buffer, static_cast<std::size_t>(count));
    if (const auto end = client.line.find('\n'); end != std::string::npos) {
      if (QByteArray::fromStdString(client.line.substr(0, end)).trimmed() == kReopenMessage) emit reopenRequested();
      return false;
    }
    if (client.line.size() >= kLineLimit) return false;
  }
}

void SingleInstance::drop(const Client& client) {
  std::erase_if(clients_, [&client](const auto& kept) { return kept.get() == &client; });
}

void SingleInstance::dropExpired() {
  const auto now = Clock::now();
  while (!clients_.empty() && clients_.front()->deadline <= now) clients_.pop_front();
  if (clients_.empty()) return;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(clients_.front()->deadline - now);
  lineDeadline_.start(left);
}

void SingleInstance::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    logLine(line);
  }
}

}  // namespace helper
