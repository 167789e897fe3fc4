#pragma once

// One copy of the helper per user and store folder: two copies with one identity would
// replace each other at the server and write one store at once. The running copy holds an
// exclusive lock on a file of the store folder and one of the runtime folder
// ($XDG_RUNTIME_DIR) for its whole life, each where the folder can hold it, and listens on
// a local socket that the locks name; a later launch that finds a lock taken hands its
// message to that socket and ends. The store folder's lock holds whatever environment each
// launch has; the runtime folder's holds where the store folder cannot be used (a link, or
// another user's) and a copy whose identity is in the Secret Service goes online all the
// same. A launch that can take neither does not run.
//
// The socket lives in $XDG_RUNTIME_DIR, or in the store folder when that is not set or not
// safe: a folder this user owns and nobody else may write, so that another user can
// neither bind the name first nor put a socket of theirs in its place. A socket left by a
// copy that died is removed only by the holder of the locks, so two launches at one moment
// never both remove and listen.
//
// A client of the socket has a few seconds to send its one line; the copy serves a few
// clients at once and closes the oldest when one more arrives, so that clients that send
// nothing cannot take its descriptors. An accept that fails is logged and tried again after
// a pause: the socket stays.
//
// On the GUI thread: the socket is served by its event loop.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"

class QSocketNotifier;

namespace helper {

struct InstancePaths {
  std::filesystem::path socket;
  // In the store folder.
  std::filesystem::path lock;
  // In the runtime folder; empty when that is not safe or not set.
  std::filesystem::path runtimeLock;
  // Why $XDG_RUNTIME_DIR was passed over when it is set; empty otherwise.
  std::string runtimeFolderRefused;
};

// Why `folder` cannot hold the socket: missing, not a folder, another user's, or writable
// by others. None when only this user can write in it.
std::optional<std::string> unsafeFolderReason(const std::filesystem::path& folder);

// The locks of the store folder `storeFolder`, one in it and one under `runtimeFolder` (the
// value of $XDG_RUNTIME_DIR, none when unset) when that is safe, and its socket there too,
// else in the store folder. The runtime folder's lock and the socket are named after the
// store folder, so that copies with homes of their own run side by side.
InstancePaths instancePaths(const std::filesystem::path& storeFolder,
                            const std::optional<std::string>& runtimeFolder);

enum class InstanceStart {
  // Another copy runs and took the message.
  handedOver,
  // This is the one copy.
  first,
  // Another copy holds a lock but its socket took no message within the wait.
  unanswered,
  // No lock could be had, so that nothing would keep another copy from running beside this
  // one (problem() says why).
  unguarded,
};

struct SingleInstanceOptions {
  // The store folder; made when missing, as the store would make it.
  std::filesystem::path storeFolder;
  // $XDG_RUNTIME_DIR; none when unset.
  std::optional<std::string> runtimeFolder;
  // How long a launch waits for the holder of the lock to listen.
  std::chrono::milliseconds answerWait = std::chrono::seconds(5);
  // How long a client of the socket has for its line.
  std::chrono::milliseconds lineTime = std::chrono::seconds(3);
  // Where the copy says what fails while it serves the socket; the helper's log when empty.
  std::function<void(const std::string&)> log = nullptr;
};

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // What a later launch sends: one short line, then it closes.
  static constexpr const char* kReopenMessage = "reopen";
  static constexpr const char* kLoginItemMessage = "login-item";
  // A line longer than this ends the connection unread: the holder keeps no more than this
  // of any client.
  static constexpr std::size_t kLineLimit = 64;
  // Clients served at once. A launch's line is there as soon as its connection is, so only
  // clients that hold back their line are ever kept.
  static constexpr std::size_t kMostClients = 16;
  // After an accept that failed; most often the descriptors ran out, and some come back.
  static constexpr std::chrono::milliseconds kAcceptPause{500};

  explicit SingleInstance(SingleInstanceOptions options, QObject* parent = nullptr);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hands `message` to the copy that runs, or takes the locks and listens. Blocks for at
  // most the answer wait, before the event loop runs.
  InstanceStart start(const std::string& message);

  const InstancePaths& paths() const { return paths_; }
  // Why the guard could not be had (unguarded), why later launches cannot reach this copy
  // (first), or why the holder did not answer (unanswered); empty when all went well.
  const std::string& problem() const { return problem_; }
  // The clients the socket holds now.
  std::size_t clientCount() const { return clients_.size(); }

 signals:
  // A later launch asked for the main window.
  void reopenRequested();

 private:
  struct LockFile;
  struct Client;

  void openLocks();
  // Takes each lock in order; the first that another copy holds, none when all are taken.
  // Holds none of them when another copy holds one.
  std::optional<std::size_t> takeLocks();
  std::filesystem::path holderSocket(const LockFile& lock) const;
  static bool handOver(const std::filesystem::path& socket, const std::string& message,
                       std::chrono::milliseconds wait);
  void listen();
  void acceptClients();
  // False when the client is done with: its line read, or its connection over.
  bool readLine(Client& client);
  void drop(const Client& client);
  void dropExpired();
  void log(const std::string& line) const;

  SingleInstanceOptions options_;
  InstancePaths paths_;
  std::string problem_;
  std::vector<std::unique_ptr<LockFile>> locks_;
  std::optional<platform::FileDescriptor> listener_;
  std::unique_ptr<QSocketNotifier> acceptNotifier_;
  QTimer acceptRetry_;
  bool acceptFailing_ = false;
  // Oldest first, which is also the order of their deadlines.
  std::deque<std::unique_ptr<Client>> clients_;
  QTimer lineDeadline_;
};

}  // namespace helper
