#pragma once

// The helper's login item: its autostart entry, which starts the installed program with the
// login-item argument at each login, and the two rules around it. The switch always ends
// equal to whether the entry is enabled; the first run from the installed location turns
// it on once, and never again after the user turned it off.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop/autostart_entry.h"
#include "platform/desktop/user_defaults.h"

namespace helper {

struct LoginItemOptions {
  // The running program; the canonical path of /proc/self/exe when empty.
  std::filesystem::path executable;
  // Where installed programs live; the build's install prefix when empty.
  std::filesystem::path installPrefix;
};

class LoginItem {
 public:
  static constexpr const char* kArgument = "--login-item";

  explicit LoginItem(LoginItemOptions options = {});

  bool enabled() const { return entry_.enabled(); }
  const platform::AutostartEntry& entry() const { return entry_; }
  // The program runs from under the install prefix, not from a build folder.
  bool runsFromInstalledLocation() const;

  // Registers the entry when `wanted`, else removes it; on failure `problem` takes the
  // login-item text. Then follows the entry's real state once more, as reassigning the
  // switch would. Returns the switch's final value.
  bool update(bool wanted, std::optional<std::string>& problem) const;

  // The first-run rule: true when the switch is to be turned on now. Skipped once the
  // defaults record the offer, and without a mark with the home override or outside the
  // installed location, so that a later run from there tries again.
  bool offerOnFirstRun(const platform::UserDefaults& defaults) const;

 private:
  // The error's text, none on success.
  std::optional<std::string> apply(bool on) const;

  platform::AutostartEntry entry_;
  std::filesystem::path executable_;
  std::filesystem::path installPrefix_;
};

}  // namespace helper
