#include "platform/desktop/desktop_settings.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

bool onGnome() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  return desktops && std::strstr(desktops, "GNOME") != nullptr;
}

}  // namespace

bool openDesktopSettings(const std::string& panel) {
  if (!onGnome()) return false;
  std::string program = "gnome-control-center";
  std::string argument = panel;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: the settings window stays when the helper ends.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return false;
  // Reaped when it ends, so that it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform
