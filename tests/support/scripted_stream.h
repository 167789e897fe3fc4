#pragma once

// An in-memory byte stream whose far end a test plays by hand: what the test sends is what
// the stream's reader gets, and what the stream's writer writes the test receives. Writes
// can be held in flight or made to fail, so that queueing and failure paths can be shown.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "rfb/byte_stream.h"

namespace testing_support {

class ScriptedStream {
 public:
  ScriptedStream();
  ~ScriptedStream();
  ScriptedStream(const ScriptedStream&) = delete;
  ScriptedStream& operator=(const ScriptedStream&) = delete;

  // The end a client (or server) under test uses.
  std::shared_ptr<rfb::ByteStream> stream() const;

  // Bytes for the reader, in order.
  void send(platform::ByteView bytes);
  void send(std::string_view text) { send(platform::view(text)); }
  // The far end finished: once everything sent is read, reads return empty.
  void finish();
  // Reads fail with a std::runtime_error of that text, once what was sent is read.
  void breakReads(std::string text);

  // Exactly `count` bytes of what the writer wrote, waiting at most `limit`; throws
  // std::runtime_error when they do not come.
  platform::Bytes receive(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Whatever was written and not yet received.
  platform::Bytes receiveAll();
  // Waits until at least `count` bytes are there to receive.
  bool waitForWritten(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Holds every write in flight until release(); they complete in order.
  void holdWrites();
  void releaseWrites();
  // Writes from now on fail with a std::runtime_error of that text.
  void failWrites(std::string text);
  // Writes started (including held ones) and the size of each.
  std::vector<std::size_t> writeSizes() const;
  std::size_t heldWrites() const;

  // The maxLength of every read, and whether a read is waiting for bytes now.
  std::vector<std::size_t> readRequests() const;
  bool readWaiting() const;
  // Waits until a read is waiting with nothing left to give it.
  bool waitForIdleRead(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  bool closed() const;
  int closeCount() const;

 private:
  struct State;
  class Stream;
  std::shared_ptr<State> state_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace testing_support
