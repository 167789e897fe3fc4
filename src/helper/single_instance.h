#pragma once

// One copy of the helper per user and store folder: two copies with one identity would
// replace each other at the server and write one store at once. The running copy holds an
// exclusive lock on a file of the store folder for its whole life, whatever environment
// each launch has, and listens on a local socket that the lock file names; a later launch
// that finds the lock taken hands its message to that socket and ends.
//
// The socket lives in $XDG_RUNTIME_DIR, or in the store folder when that is not set or not
// safe: a folder this user owns and nobody else may write, so that another user can
// neither bind the name first nor put a socket of theirs in its place. A socket left by a
// copy that died is removed only by the holder of the lock, so two launches at one moment
// never both remove and listen.
//
// On the GUI thread: the socket is served by its event loop.

#include <QLocalServer>
#include <QObject>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace helper {

struct InstancePaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
  // Why $XDG_RUNTIME_DIR was passed over when it is set; empty otherwise.
  std::string runtimeFolderRefused;
};

// Why `folder` cannot hold the socket: missing, not a folder, another user's, or writable
// by others. None when only this user can write in it.
std::optional<std::string> unsafeFolderReason(const std::filesystem::path& folder);

// The lock of the store folder `storeFolder`, in it, and its socket under `runtimeFolder`
// (the value of $XDG_RUNTIME_DIR, none when unset) when that is safe, else in the store
// folder too. The socket is named after the store folder, so that copies with homes of
// their own run side by side.
InstancePaths instancePaths(const std::filesystem::path& storeFolder,
                            const std::optional<std::string>& runtimeFolder);

enum class InstanceStart {
  // Another copy runs and took the message.
  handedOver,
  // This is the one copy.
  first,
  // Another copy holds the lock but its socket took no message within the wait.
  unanswered,
  // No lock could be had: this copy runs without the guard (problem() says why).
  unguarded,
};

struct SingleInstanceOptions {
  // The store folder; made when missing, as the store would make it.
  std::filesystem::path storeFolder;
  // $XDG_RUNTIME_DIR; none when unset.
  std::optional<std::string> runtimeFolder;
  // How long a launch waits for the holder of the lock to listen.
  std::chrono::milliseconds answerWait = std::chrono::seconds(5);
};

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // What a later launch sends: one short line, then it closes.
  static constexpr const char* kReopenMessage = "reopen";
  static constexpr const char* kLoginItemMessage = "login-item";
  // A line longer than this ends the connection unread: the holder keeps no more than this
  // of any client.
  static constexpr qint64 kLineLimit = 64;

  explicit SingleInstance(SingleInstanceOptions options, QObject* parent = nullptr);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hands `message` to the copy that runs, or takes the lock and listens. Blocks for at
  // most the answer wait, before the event loop runs.
  InstanceStart start(const std::string& message);

  const InstancePaths& paths() const { return paths_; }
  // Why the guard could not be had (unguarded), why later launches cannot reach this copy
  // (first), or why the holder did not answer (unanswered); empty when all went well.
  const std::string& problem() const { return problem_; }

 signals:
  // A later launch asked for the main window.
  void reopenRequested();

 private:
  std::filesystem::path holderSocket() const;
  static bool handOver(const std::filesystem::path& socket, const std::string& message);
  void listen();
  void serve(class QLocalSocket* client);

  SingleInstanceOptions options_;
  InstancePaths paths_;
  std::string problem_;
  int lockFile_ = -1;
  QLocalServer server_;
};

}  // namespace helper
