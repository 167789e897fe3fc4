#include "helper/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QLocalSocket>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "helper/application_identifier.h"
#include "platform/atomic_file.h"
#include "platform/file_descriptor.h"

namespace helper {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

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
    }
  }
  paths.socket = folder / (std::string(kApplicationIdentifier) + "-" + folderDigest(storeFolder) + ".socket");
  return paths;
}

SingleInstance::SingleInstance(SingleInstanceOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_.nextPendingConnection()) serve(client);
  });
}

SingleInstance::~SingleInstance() {
  if (lockFile_ >= 0) ::close(lockFile_);
}

InstanceStart SingleInstance::start(const std::string& message) {
  try {
    platform::createDirectories(options_.storeFolder, 0700);
  } catch (const std::system_error&) {
    // The checks below name what is wrong with it.
  }
  paths_ = instancePaths(options_.storeFolder, options_.runtimeFolder);
  // The store uses no folder that is a link, and the lock puts nothing into what it names.
  struct stat link {};
  if (::lstat(options_.storeFolder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    problem_ = "the store folder " + options_.storeFolder.string() + " cannot hold the instance lock: it is a link";
    return InstanceStart::unguarded;
  }
  // Others who may write in the store folder could take the lock's place; the store keeps
  // the folder at 700 anyway, and the lock needs that before the store exists.
  struct stat folder {};
  if (::stat(options_.storeFolder.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == ::getuid() &&
      (folder.st_mode & 077) != 0) {
    ::chmod(options_.storeFolder.c_str(), 0700);
  }
  if (const auto reason = unsafeFolderReason(options_.storeFolder)) {
    problem_ = "the store folder " + options_.storeFolder.string() + " cannot hold the instance lock: " + *reason;
    return InstanceStart::unguarded;
  }
  lockFile_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFile_ < 0) {
    problem_ = "cannot open the instance lock " + paths_.lock.string() + ": " + systemReason(errno);
    return InstanceStart::unguarded;
  }
  // The lock names the socket that later launches connect to: only this user's own file.
  struct stat status {};
  if (::fstat(lockFile_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid()) {
    problem_ = "the instance lock " + paths_.lock.string() + " is not a file of this user's";
    return InstanceStart::unguarded;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.answerWait;
  while (true) {
    if (::flock(lockFile_, LOCK_EX | LOCK_NB) == 0) {
      listen();
      return InstanceStart::first;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem_ = "cannot lock " + paths_.lock.string() + ": " + systemReason(errno);
      return InstanceStart::unguarded;
    }
    // The holder listens right after it locks; a moment may pass before it does.
    const fs::path socket = holderSocket();
    if (handOver(socket, message)) return InstanceStart::handedOver;
    if (std::chrono::steady_clock::now() >= deadline) {
      problem_ = "another copy holds " + paths_.lock.string() + " but took no message on " + socket.string();
      return InstanceStart::unanswered;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The holder names its socket in the lock, so that a launch whose runtime folder differs
// (another session's, or none) still finds it; until it has, the socket this launch would
// have used.
fs::path SingleInstance::holderSocket() const {
  char text[PATH_MAX + 1];
  const ssize_t length = ::pread(lockFile_, text, sizeof text, 0);
  if (length <= 1 || text[length - 1] != '\n') return paths_.socket;
  const fs::path named(std::string(text, static_cast<std::size_t>(length - 1)));
  return named.is_absolute() ? named : paths_.socket;
}

// A plain blocking socket: the holder's kernel queues the connection and the line even
// while its event loop is busy, so this never waits on the other copy.
bool SingleInstance::handOver(const fs::path& socket, const std::string& message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const platform::FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return false;
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  const std::string line = message + "\n";
  return ::send(client.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

void SingleInstance::listen() {
  // Whoever held the lock before died, so a socket at the name is theirs and dead.
  std::error_code ignored;
  fs::remove(paths_.socket, ignored);
  if (!server_.listen(QString::fromStdString(paths_.socket.string()))) {
    problem_ = "later launches cannot reach this copy: " + paths_.socket.string() + ": " +
               server_.errorString().toStdString();
    return;
  }
  const std::string line = paths_.socket.string() + "\n";
  if (::ftruncate(lockFile_, 0) != 0 || ::pwrite(lockFile_, line.data(), line.size(), 0) != ssize_t(line.size())) {
    problem_ = "later launches from other sessions may not reach this copy: cannot write " + paths_.lock.string() +
               ": " + systemReason(errno);
  }
}

void SingleInstance::serve(QLocalSocket* client) {
  client->setReadBufferSize(kLineLimit);
  const auto drop = [client] {
    client->abort();
    client->deleteLater();
  };
  connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
  connect(client, &QLocalSocket::readyRead, client, [this, client, drop] {
    if (client->canReadLine()) {
      if (client->readLine(kLineLimit).trimmed() == kReopenMessage) emit reopenRequested();
      drop();
    } else if (client->bytesAvailable() >= kLineLimit) {
      drop();
    }
  });
}

}  // namespace helper
