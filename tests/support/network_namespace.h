#pragma once

// A network namespace that a test makes with `ip netns` and always deletes, also when the
// test fails (and the clean-up on signals when a signal ends it). Code runs inside it on a thread of its own (setns moves only that thread).

#include <functional>
#include <string>
#include <vector>

#include "support/signal_cleanup.h"

namespace testing_support {

class NetworkNamespace {
 public:
  // Creates "<prefix>-<pid>-<n>" with its loopback up; throws when that fails.
  explicit NetworkNamespace(const std::string& prefix);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }
  // `ip -n <name> <arguments...>`; throws with the command's text when it fails.
  void ip(const std::vector<std::string>& arguments) const;
  // Runs `work` on a thread that has entered the namespace and waits for it.
  void run(const std::function<void()>& work) const;

  // Whether this process may make namespaces (root, `ip` installed).
  static bool available();

 private:
  std::string name_;
  Leftover listed_;
};

}  // namespace testing_support
