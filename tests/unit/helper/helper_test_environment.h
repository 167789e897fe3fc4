#pragma once

// What every test of the model and its windows runs in: a store folder and a user-defaults
// folder of the test's own under a fresh root, a signaling server and a Screen Sharing port
// that answer nobody, no automation hooks, and English texts. Put back at the end.

#include <filesystem>
#include <optional>
#include <string>

#include "helper/helper_environment.h"
#include "support/temp_dir.h"
#include "unit/helper/environment_guard.h"

namespace helper::testing {

class HelperTestEnvironment {
 public:
  HelperTestEnvironment() {
    set(kHelperHomeVariable, home().string());
    set(kSignalingURLVariable, "ws://127.0.0.1:9/zezudazudo/signal");
    set(kTargetPortVariable, "1");
    set(kAutoAnswerVariable, std::nullopt);
    set(kWriteInvitationVariable, std::nullopt);
    set("XDG_CONFIG_HOME", (root_.path() / "config").string());
    set("LANGUAGE", std::nullopt);
    set("LC_ALL", "en_US.UTF-8");
  }

  // The store folder that the home override names.
  std::filesystem::path home() const { return root_.path() / "home"; }
  // A folder of the test's own for anything else.
  const std::filesystem::path& root() const { return root_.path(); }
  void set(const std::string& name, const std::optional<std::string>& value) { guard_.set(name, value); }

 private:
  testing_support::TempDir root_;
  EnvironmentGuard guard_;
};

}  // namespace helper::testing
