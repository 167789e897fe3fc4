/*
 * Switches the helper's autostart entry and answers with the state the entry really has, so a
 * failed change cannot leave the switch showing a wish. The first-run offer rests on the same
 * entry and on where the program runs from.
 */
#include "helper/login_item.h"

#include <system_error>

#include "helper/application_identifier.h"
#include "helper/helper_environment.h"
#include "helper/helper_settings.h"
#include "helper/model_texts.h"

#ifndef ZEZ_INSTALL_PREFIX
#error "ZEZ_INSTALL_PREFIX comes from the build"
#endif

namespace helper {

LoginItem::LoginItem(LoginItemOptions options)
    : entry_(kApplicationIdentifier),
      executable_(std::move(options.executable)),
      installPrefix_(options.installPrefix.empty() ? std::filesystem::path(ZEZ_INSTALL_PREFIX)
                                                   : std::move(options.installPrefix)) {
  if (executable_.empty()) {
    std::error_code error;
    // On failure the error code overload returns an empty path instead of throwing, and an empty
    // path counts as not installed below.
    executable_ = std::filesystem::canonical("/proc/self/exe", error);
  }
}

bool LoginItem::runsFromInstalledLocation() const {
  // Joining "" adds a trailing slash: "/usr" becomes "/usr/", which "/usrlocal/bin/x" does not
  // match.
  const std::string prefix = (installPrefix_ / "").string();
  return !executable_.empty() && executable_.string().rfind(prefix, 0) == 0;
}

std::optional<std::string> LoginItem::apply(bool on) const {
  try {
    if (on) {
      entry_.enable("Zezudazudo Helper", executable_, kArgument);
    } else {
      entry_.disable();
    }
  } catch (const std::system_error& error) {
    return error.code().message();
  }
  return std::nullopt;
}

bool LoginItem::update(bool wanted, std::optional<std::string>& problem) const {
  bool launchAtLogin = wanted;
  // At most two rounds: the second follows the entry's real state, which then holds.
  for (int round = 0; round < 2; ++round) {
    // Written only on failure, so a text already in `problem` outlives a success.
    if (auto failure = apply(launchAtLogin)) problem = model_texts::loginItemFailed(*failure);
    const bool now = enabled();
    if (now == launchAtLogin) break;
    // If enabling fails and the entry stays off, the second round runs disable() and false is
    // returned.
    launchAtLogin = now;
  }
  return launchAtLogin;
}

bool LoginItem::offerOnFirstRun(const platform::UserDefaults& defaults) const {
  if (defaults.boolean(HelperSettings::kLoginItemOfferedKey)) return false;
  if (environmentPresent(kHelperHomeVariable)) return false;
  if (!runsFromInstalledLocation()) return false;
  defaults.setBoolean(HelperSettings::kLoginItemOfferedKey, true);
  return !enabled();
}

}  // namespace helper
