#pragma once

// The controller's "view" command: the Mac's screen through the system's own RFB client,
// in high performance mode (the screen server's video) or in standard mode (the bridge to
// the Mac's VNC server), its last picture kept as a PNG file. It can operate the screen
// too: move the pointer, type text and put text on the clipboard, once the first picture
// has come.

#include <optional>
#include <string>

namespace road {

struct ViewOptions {
  std::string home;
  std::string signal;
  std::string output;
  // "capture" for high performance, any other service for standard mode.
  std::string service = "capture";
  // Seconds without an event, once a picture has come, that end the view.
  double quiet = 1.5;
  // Seconds the Mac's user has to accept, each time the Mac says it is asking.
  double approvalTimeout = 70;
  // Seconds, once connected, that each wait for a still screen may take; a screen that
  // never stays still that long gives its newest picture.
  double timeout = 30;
  // Seconds the session stays open after the first still picture, before any input.
  double hold = 0;
  // Seconds the session stays open after the picture was written, so that the screen can be
  // compared with it while the connection still shows.
  double linger = 0;
  // "X,Y" in framebuffer pixels.
  std::optional<std::string> pointer;
  std::optional<std::string> text;
  std::optional<std::string> clipboard;
};

// The exit status: 0 with the picture written, 1 with the failure printed.
int view(const ViewOptions& options);

}  // namespace road
