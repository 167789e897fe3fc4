#pragma once

// Real VNC servers for tests: x11vnc on an Xvfb display of its own, TigerVNC's Xvnc or
// TightVNC's Xtightvnc (each its own X server). Display numbers are picked by the X server
// (-displayfd) where it can, the RFB port is a free loopback port; every process is stopped
// by its id when the value goes away.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/x_screen.h"

namespace testing_support {

// An Xvfb display with a number of its own; `extra` arguments go to Xvfb.
class XvfbDisplay {
 public:
  explicit XvfbDisplay(const std::string& geometry = "1280x720x24", std::vector<std::string> extra = {});
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  // Ends the X server now, as a crash or a logout would.
  void stop() { process_->stop(); }
  // For signals that stop and continue it, as a hung server would hang.
  pid_t pid() const { return process_->pid(); }
  static bool available();

 protected:
  // For displays that start their own X server.
  explicit XvfbDisplay(std::nullptr_t) {}
  DisplayNumber number_;  // outlives the server
  std::unique_ptr<ChildProcess> process_;
  std::string name_;
};

// A resizable Xephyr display of `size` ("WxH") in a window on `host`, for tests where the
// screen's size changes (Xvfb cannot change its size).
class XephyrDisplay : public XvfbDisplay {
 public:
  XephyrDisplay(const std::string& host, const std::string& size);
  static bool available();
};

class VncServer {
 public:
  enum class Kind { x11vnc, xvnc, xtightvnc };

  // `password`: VNC authentication with that password (a password file made by x11vnc);
  // none: security type None (Xtightvnc: no password only). `width` × `height`: the
  // screen's size. `extra`: more arguments for the server program.
  VncServer(Kind kind, std::optional<std::string> password, int width = 1280, int height = 720,
            std::vector<std::string> extra = {});
  ~VncServer();
  VncServer(const VncServer&) = delete;
  VncServer& operator=(const VncServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The X display the server shows, ":N".
  const std::string& display() const { return display_ ? display_->name() : xvncDisplay_; }
  const std::string& logPath() const { return logPath_; }
  // What starting a server of this kind needs is on PATH.
  static bool available(Kind kind);

 private:
  // One try on a fresh port; false when the server did not come up on it.
  bool start(Kind kind, const std::string& passwordFile, const std::string& size,
             const std::vector<std::string>& extra);

  std::string directory_;
  Leftover listedDirectory_;
  std::string logPath_;
  std::uint16_t port_ = 0;
  std::unique_ptr<XvfbDisplay> display_;
  std::string xvncDisplay_;
  std::unique_ptr<ChildProcess> process_;
};

// A TCP port that is free on 127.0.0.1 right now.
std::uint16_t freeTcpPort();
// Connects to 127.0.0.1:port, retrying until `limit`; the socket, or -1.
int connectLoopback(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace testing_support
