/*
 * Writes a bus configuration into a temporary folder, starts dbus-daemon on it and polls the
 * daemon's log until the bus address shows up there. The same folder holds the configuration, the
 * log and the listening socket, so it has to outlast the daemon.
 */
#include "support/private_bus.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {
namespace {

// The daemon's warnings share the log with the address it prints.
std::string addressIn(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Takes only a line that begins with "unix:", so a warning that mentions an address further
    // along is passed over.
    if (line.rfind("unix:", 0) == 0) return line;
  }
  return {};
}

}  // namespace

bool PrivateBus::available() { return haveProgram("dbus-daemon"); }

PrivateBus::PrivateBus() {
  const auto folder = folder_.path().string();
  const auto config = folder + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir=" + folder + "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  const auto log = folder + "/bus.log";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config, "--print-address=1"},
      log);
  // The address goes to descriptor 1, which ends up in the log; its appearance is the sign that
  // the bus is listening.
  if (!waitUntil([&] { return !addressIn(log).empty(); }, std::chrono::seconds(10))) {
    std::ifstream in(log);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    process_->stop();
    throw std::runtime_error("the private bus did not start: " + text);
  }
  address_ = addressIn(log);
}

// Stops the daemon before the members go, and with them the folder that it uses.
PrivateBus::~PrivateBus() { process_->stop(); }

}  // namespace testing_support
