#pragma once

// A Secret Service of the test's own: gnome-keyring on a private D-Bus session
// (dbus-run-session) with a fresh home folder, its login keyring made and unlocked with a
// password on its standard input. The process's DBUS_SESSION_BUS_ADDRESS points at it
// while the value lives; the bus and the keyring are stopped by their process group's id.
// Given a display, the service's prompts (the system prompter that the bus starts) show on
// it; given a home folder, the service starts again on what an earlier one kept there.

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace testing_support {

class PrivateSecretService {
 public:
  struct Options {
    // ":N", or empty for no display: a prompt then cannot be shown.
    std::string display;
    // Empty for a fresh folder of its own.
    std::filesystem::path home;
  };

  static constexpr const char* kPassword = "test-password";

  // Throws when the service does not come up within 10 s.
  PrivateSecretService() : PrivateSecretService(Options{}) {}
  explicit PrivateSecretService(Options options);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& busAddress() const { return address_; }
  const std::filesystem::path& home() const { return homePath_; }
  // Locks the login keyring, as the user's screen lock or a "Lock" command does.
  void lockLoginKeyring() const;
  // Runs a shell command line with the service's bus and home; its standard output, and
  // its exit status in `status` when given.
  std::string shell(const std::string& command, int* status = nullptr) const;

  static bool available();

 private:
  TempDir home_;
  std::filesystem::path homePath_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  std::string oldAddress_;
  bool hadAddress_ = false;
};

}  // namespace testing_support
