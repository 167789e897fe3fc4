#pragma once

// A D-Bus message bus of the test's own (dbus-daemon with a configuration written here): no
// service can be started on it by activation, and anybody on it may own any name. It stands
// in for the session or the system bus, so that fakes of desktop services can take their
// real names without reaching the machine's own buses. Stopped by its process id.

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace testing_support {

class PrivateBus {
 public:
  // Throws when the bus does not come up within 10 s.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address to connect to, as DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  static bool available();

 private:
  TempDir folder_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

}  // namespace testing_support
