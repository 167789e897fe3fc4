#pragma once

// The screen-server tool run as a child process on a free loopback port, its log kept in a
// temporary folder for the checks to read.

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace testing_support {

class ServedScreen {
 public:
  // `arguments` follow --listen 127.0.0.1:0; `wrapper` comes before the program, a command
  // that execs it (prlimit, say), so that pid() stays the program's.
  explicit ServedScreen(std::vector<std::string> arguments, std::vector<std::string> wrapper = {});

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  std::string log() const;
  // Waits until the log holds `text`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  const TempDir& directory() const { return directory_; }
  // The program's resident memory in KiB, from /proc.
  long residentKiB() const;
  // SIGTERM, then the exit status. A sanitizer build's exit alone (the leak scan of its
  // whole heap) takes 0.4 s on an idle machine and up to 3 s on one with every core busy, so
  // the program has 15 s before it is killed and its status no longer says how it ended.
  int stop() { return process_.stop(std::chrono::seconds(15)); }

 private:
  TempDir directory_;
  std::string logPath_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
