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

  // `write` puts the state of change number `change` into file `file`; it runs on the
  // writer's thread and reports nothing.
  void submit(std::size_t file, std::uint64_t change, std::function<void()> write);
  // Returns once every write handed over before has run.
  void flush();

 private:
  struct File {
    // The newest change handed over, and its write while it waits.
    std::uint64_t change = 0;
    std::function<void()> write;
    // The newest change whose write has run.
    std::uint64_t written = 0;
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
