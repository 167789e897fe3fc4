/*
 * Callers put their newest write into the file's slot under the mutex and queue the file's index;
 * the writer thread takes one index at a time, runs its write with the mutex released, then
 * records the outcome and wakes the waiters. A file's change numbers start at 1 and rise: its slot
 * begins at 0, so change 0 is dropped as old.
 */
#include "helper/store_writer.h"

#include <pthread.h>

namespace helper {

StoreWriter::StoreWriter(std::size_t files) : files_(files), thread_([this] { run(); }) {}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StoreWriter::submit(std::size_t file, std::uint64_t change, Write write) {
  {
    std::lock_guard guard(mutex_);
    File& slot = files_.at(file);
    if (change <= slot.change) return;
    // A waiting write means the file is queued already; replacing it keeps its turn.
    if (!slot.write) order_.push_back(file);
    slot.change = change;
    slot.write = std::move(write);
  }
  wake_.notify_one();
}

void StoreWriter::flush() {
  std::unique_lock lock(mutex_);
  std::vector<std::uint64_t> targets;
  for (const File& file : files_) targets.push_back(file.change);
  done_.wait(lock, [&] {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].written < targets[i]) return false;
    }
    return true;
  });
}

std::optional<std::string> StoreWriter::waitFor(std::size_t file, std::uint64_t change) {
  std::unique_lock lock(mutex_);
  const File& slot = files_.at(file);
  done_.wait(lock, [&] { return slot.written >= change; });
  // Each newer state holds this change as well.
  if (slot.succeeded >= change) return std::nullopt;
  return slot.failure;
}

void StoreWriter::run() {
  ::pthread_setname_np(::pthread_self(), "zez.store");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !order_.empty(); });
    if (order_.empty()) return;
    File& file = files_[order_.front()];
    order_.pop_front();
    auto write = std::move(file.write);
    file.write = nullptr;
    // Kept from before the unlock: if change 6 arrives while the write of 5 runs, only 5 may count
    // as written.
    const std::uint64_t change = file.change;
    lock.unlock();
    auto failure = write();
    lock.lock();
    file.written = change;
    if (failure) {
      file.failure = std::move(*failure);
    } else {
      file.succeeded = change;
    }
    done_.notify_all();
  }
}

}  // namespace helper
