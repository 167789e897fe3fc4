#pragma once

// coturn as a STUN server on loopback (127.0.0.1 and ::1), on a free port, stopped by its
// process id when the value goes away.

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace testing_support {

class Coturn {
 public:
  Coturn();
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& logPath() const { return logPath_; }

  static bool available();

 private:
  std::string directory_;
  Leftover listedDirectory_;
  std::string logPath_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
