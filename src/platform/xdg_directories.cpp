/*
 * Resolves the user's base folders from the environment on each call; the data and config folders
 * share one lookup that falls back to a path under the home folder.
 */
#include "platform/xdg_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

std::filesystem::path baseFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  return homeDirectory() / fallback;
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without a password entry gives result 0 with `found` null, hence both tests; pw_dir
  // points into `buffer`, so the path must copy it before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path dataHome() { return baseFolder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path configHome() { return baseFolder("XDG_CONFIG_HOME", ".config"); }

}  // namespace platform
