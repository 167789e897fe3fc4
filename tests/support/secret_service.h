#pragma once

// A Secret Service of the test's own: gnome-keyring on a private D-Bus session
// (dbus-run-session) with a fresh home folder, its login keyring made and unlocked with a
// password on its standard input. The process's DBUS_SESSION_BUS_ADDRESS points at it
// while the value lives; the bus and the keyring are stopped by their process group's id.

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace testing_support {

class PrivateSecretService {
 public:
  // Throws when the service does not come up within 10 s.
  PrivateSecretService();
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& busAddress() const { return address_; }
  // Runs a shell command line with the service's bus and home; its standard output, and
  // its exit status in `status` when given.
  std::string shell(const std::string& command, int* status = nullptr) const;

  static bool available();

 private:
  TempDir home_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  std::string oldAddress_;
  bool hadAddress_ = false;
};

}  // namespace testing_support
