#include "support/vnc_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/command.h"

namespace testing_support {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
    // Only the write end goes to the X server.
    ::fcntl(read, F_SETFD, FD_CLOEXEC);
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Reads the display number an X server writes to its -displayfd once it is ready.
std::string readDisplay(Pipe& pipe, ChildProcess& server, std::chrono::milliseconds limit) {
  pipe.closeWrite();
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !server.running()) throw std::runtime_error("the X server did not report its display");
    pollfd p{pipe.read, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char buffer[32];
    const auto n = ::read(pipe.read, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("the X server closed its display pipe");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return ":" + text.substr(0, text.find('\n'));
}

// A display number that no X server holds now, for servers that cannot pick one; a server
// that takes it first makes the later one end at once, and the caller tries again.
std::string freeDisplay() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string number = std::to_string(40 + random() % 500);
    std::error_code ignored;
    if (!std::filesystem::exists("/tmp/.X" + number + "-lock", ignored) &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + number, ignored))
      return ":" + number;
  }
  throw std::runtime_error("no free X display number");
}

std::string makeDirectory() {
  char pattern[] = "/tmp/zez-vnc-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

std::uint16_t freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(fd);
  return ntohs(local.sin_port);
}

int connectLoopback(std::uint16_t port, std::chrono::milliseconds limit) {
  int fd = -1;
  waitUntil(
      [&] {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) return true;
        ::close(fd);
        fd = -1;
        return false;
      },
      limit);
  return fd;
}

bool XvfbDisplay::available() { return haveProgram("Xvfb"); }

XvfbDisplay::XvfbDisplay(const std::string& geometry, std::vector<std::string> extra) {
  Pipe pipe;
  // -noreset: a display that resets when its last client leaves refuses or hangs a client
  // that connects meanwhile, and tests open and close connections one after another.
  std::vector<std::string> argv{"Xvfb", number_.name(), "-displayfd", std::to_string(pipe.write), "-screen", "0",
                                geometry, "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  name_ = readDisplay(pipe, *process_, std::chrono::seconds(20));
}

XephyrDisplay::XephyrDisplay(const std::string& host, const std::string& size) : XvfbDisplay(nullptr) {
  Pipe pipe;
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "env", "DISPLAY=" + host, "Xephyr", number_.name(), "-displayfd", std::to_string(pipe.write), "-screen", size,
      "-resizeable", "-nolisten", "tcp"});
  name_ = readDisplay(pipe, *process_, std::chrono::seconds(20));
}

bool XephyrDisplay::available() { return haveProgram("Xephyr") && XvfbDisplay::available(); }

XvfbDisplay::~XvfbDisplay() = default;

bool VncServer::available(Kind kind) {
  if (!haveProgram("x11vnc")) return false;  // it also makes the password files
  switch (kind) {
    case Kind::x11vnc: return XvfbDisplay::available();
    case Kind::xvnc: return haveProgram("Xvnc");
    case Kind::xtightvnc: return haveProgram("Xtightvnc");
  }
  return false;
}

VncServer::VncServer(Kind kind, std::optional<std::string> password, int width, int height,
                     std::vector<std::string> extra)
    : directory_(makeDirectory()), listedDirectory_(Leftover::path(directory_)) {
  if (kind == Kind::xtightvnc && password) throw std::invalid_argument("Xtightvnc is started without a password");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  logPath_ = directory_ + "/server.log";
  const std::string passwordFile = directory_ + "/passwd";
  if (password && runCommand({"x11vnc", "-storepasswd", *password, passwordFile}) != 0) {
    throw std::runtime_error("x11vnc could not store the password");
  }
  if (kind == Kind::x11vnc) display_ = std::make_unique<XvfbDisplay>(size + "x24");
  // A port that was free a moment ago may be taken by a test running beside this one: then
  // the server ends at once and another port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start(kind, password ? passwordFile : std::string(), size, extra)) return;
  }
  throw std::runtime_error("the VNC server did not start; log: " + logPath_);
}

bool VncServer::start(Kind kind, const std::string& passwordFile, const std::string& size,
                      const std::vector<std::string>& extra) {
  port_ = freeTcpPort();
  const std::string port = std::to_string(port_);
  if (kind == Kind::x11vnc) {
    std::vector<std::string> argv{"x11vnc", "-display", display_->name(), "-rfbport", port, "-localhost",
                                  "-forever", "-shared", "-nocursor"};
    if (!passwordFile.empty()) {
      argv.insert(argv.end(), {"-rfbauth", passwordFile});
    } else {
      argv.push_back("-nopw");
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv, logPath_);
  } else if (kind == Kind::xtightvnc) {
    // Xtightvnc has no -displayfd: it gets a number that looks free, and the RFB port
    // answering below says it came up.
    xvncDisplay_ = freeDisplay();
    std::vector<std::string> argv{"Xtightvnc", xvncDisplay_, "-geometry", size, "-depth", "24", "-rfbport",
                                  port, "-localhost", "-alwaysshared", "-nolisten", "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv, logPath_);
  } else {
    Pipe pipe;
    std::vector<std::string> argv{"Xvnc", "-displayfd", std::to_string(pipe.write), "-geometry", size,
                                  "-depth", "24", "-rfbport", port, "-localhost", "-nolisten", "tcp"};
    if (!passwordFile.empty()) {
      argv.insert(argv.end(), {"-SecurityTypes", "VncAuth", "-PasswordFile", passwordFile});
    } else {
      argv.insert(argv.end(), {"-SecurityTypes", "None"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv, logPath_);
    try {
      xvncDisplay_ = readDisplay(pipe, *process_, std::chrono::seconds(20));
    } catch (const std::runtime_error&) {
      process_.reset();
      return false;
    }
  }
  // Listening: a connection is accepted (and closed again at once).
  int probe = -1;
  waitUntil(
      [&] {
        probe = connectLoopback(port_, std::chrono::milliseconds(0));
        return probe >= 0 || !process_->running();
      },
      std::chrono::seconds(20));
  if (probe < 0) {
    process_.reset();
    return false;
  }
  ::close(probe);
  return true;
}

VncServer::~VncServer() {
  process_.reset();
  display_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace testing_support
