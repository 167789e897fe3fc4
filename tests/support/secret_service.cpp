/*
 * Runs a shell that becomes dbus-run-session, whose own inner shell writes the new bus's address
 * to a file and then becomes the keyring daemon. The constructor waits for that address, then for
 * the secrets name to have an owner, and only then changes this process's environment; the
 * destructor restores it before stopping the process group. The environment belongs to the whole
 * process, so services that overlap must end in the reverse order of their start.
 */
#include "support/secret_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "support/command.h"

namespace testing_support {
namespace {

// A file that cannot be opened gives an empty string, which the constructor's wait relies on while
// the address file does not exist yet.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the text one word for sh. Within single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
// This also lets already quoted paths sit inside the quoted inner script.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

bool PrivateSecretService::available() {
  return haveProgram("dbus-run-session") && haveProgram("gnome-keyring-daemon") && haveProgram("secret-tool") &&
         haveProgram("dbus-send");
}

// home_ is declared before homePath_, so the fresh folder's path is ready when it is copied here.
PrivateSecretService::PrivateSecretService(Options options)
    : homePath_(options.home.empty() ? home_.path() : std::move(options.home)) {
  const auto home = homePath_.string();
  const auto runtime = home + "/run";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(runtime.c_str(), 0700);
  std::ofstream(home + "/password") << kPassword;
  // An address left in a reused home by an earlier service has to go first, or the wait below
  // would take it for the new bus's.
  const std::string addressFile = home + "/bus-address";
  ::unlink(addressFile.c_str());
  // The keyring reads the password until the end of its input and then stays in the
  // foreground, as the bus's only client of its own.
  const std::string inner = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > " + quoted(addressFile) +
                            "; exec gnome-keyring-daemon --foreground --unlock --components=secrets < " +
                            quoted(home + "/password");
  // An inherited DISPLAY is unset, so that prompts do not appear on the screen of whoever runs the
  // tests.
  const std::string display =
      options.display.empty() ? "; unset DISPLAY" : "; export DISPLAY=" + quoted(std::as_const(options.display));
  const std::string script = "export HOME=" + quoted(home) + " XDG_DATA_HOME=" + quoted(home + "/data") +
                             " XDG_RUNTIME_DIR=" + quoted(runtime) + " XDG_CONFIG_HOME=" + quoted(home + "/config") +
                             display + "; exec dbus-run-session -- sh -c " + quoted(inner);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", script}, home + "/log");
  const bool addressed = waitUntil([&] { return !readAll(addressFile).empty(); }, std::chrono::seconds(10));
  address_ = readAll(addressFile);
  // Asking whether the name has an owner does not start the bus's own keyring.
  const bool ready = addressed && waitUntil(
                                      [&] {
                                        // address_ must be set by now, because shell exports it
                                        // for dbus-send; this process's own variable is still
                                        // unchanged.
                                        return shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                                     "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                                                     "string:org.freedesktop.secrets")
                                                   .find("boolean true") != std::string::npos;
                                      },
                                      std::chrono::seconds(10));
  if (!ready) {
    // The destructor does not run when a constructor throws, so the process group is stopped here.
    // The log is read first because a fresh home goes away with the exception.
    const std::string log = readAll(home + "/log");
    ::kill(-process_->pid(), SIGTERM);
    process_->stop();
    throw std::runtime_error("the private Secret Service did not start: " + log);
  }
  // Remembers whether the variable was set at all, so that the destructor can tell an empty value
  // from none.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadAddress_ = true;
    oldAddress_ = old;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSecretService::~PrivateSecretService() {
  if (hadAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The bus and the keyring are children of dbus-run-session, in its process group.
  ::kill(-process_->pid(), SIGTERM);
  process_->stop();
}

void PrivateSecretService::lockLoginKeyring() const {
  int status = -1;
  // With --print-reply dbus-send waits for the answer, so its exit status tells whether the lock
  // call failed.
  shell("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login",
        &status);
  if (status != 0) throw std::runtime_error("the login keyring could not be locked");
}

std::string PrivateSecretService::shell(const std::string& command, int* status) const {
  const auto output = home_.path().string() + "/shell-output";
  // The parentheses make the redirection cover the whole command line: for "a; b" the output of
  // both lands in the file. Each call overwrites that file, so calls must not overlap.
  const std::string line = "export DBUS_SESSION_BUS_ADDRESS=" + quoted(address_) + " HOME=" + quoted(homePath_.string()) +
                           "; (" + command + ") > " + quoted(output) + " 2>/dev/null";
  const int result = runCommand({"sh", "-c", line});
  if (status) *status = result;
  return readAll(output);
}

}  // namespace testing_support
