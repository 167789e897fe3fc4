#pragma once

// Runs the store's file writes in turn on a thread of its own, so that a slow disk holds up
// none of the threads that change the store: the tunnel endpoint's strand, the signaling
// task and the GUI thread only hand over the encoded state. Each file has at most one
// write waiting; a newer change takes the place of the waiting one, whose state it
// includes, and a change older than one already handed over is dropped, so the newest
// state of each file lands last.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace helper {

class StoreWriter {
 public:
  // For the files 0 to files - 1.
  explicit StoreWriter(std::size_t files);
  // Runs the writes still waiting, then ends the thread.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Puts a file's state on disk; answers why it could not, or none once it is there.
  using Write = std::function<std::optional<std::string>()>;

  // `write` puts the state of change number `change` into file `file`; it runs on the
  // writer's thread.
  void submit(std::size_t file, std::uint64_t change, Write write);
  // Returns once every write handed over before has run.
  void flush();
  // Waits until a write of change `change` or a newer one of file `file` has run; none when
  // one of them got that state to the disk, else why the last one failed.
  std::optional<std::string> waitFor(std::size_t file, std::uint64_t change);

 private:
  struct File {
    // The newest change handed over, and its write while it waits.
    std::uint64_t change = 0;
    Write write;
    // The newest change whose write has run, the newest whose write got it to the disk, and
    // why the last write failed.
    std::uint64_t written = 0;
    std::uint64_t succeeded = 0;
    std::string failure;
  };

  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<File> files_;
  // The files with a write waiting, in the order they were first handed over.
  std::deque<std::size_t> order_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace helper
