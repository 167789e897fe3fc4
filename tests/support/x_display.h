#pragma once

// Real X displays for tests: Xvfb, or Xvnc (which is an X server and a VNC server at once),
// started on a display number they pick themselves and stopped by their process id; a
// picture shown full screen on them; the screen read back through xwd.

#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "support/child_process.h"

namespace testing_support {

// A picture as 8-bit R, G, B triples, rows top to bottom.
struct RgbPicture {
  int width = 0;
  int height = 0;
  platform::Bytes rgb;
};

// Gradients, solid blocks, few-colour patterns, text-like runs and noise: content that
// makes a ZRLE encoder use every kind of tile.
RgbPicture makeTestPicture(int width, int height, unsigned seed = 1);
// Noise everywhere: the costliest content for a ZRLE decoder.
RgbPicture makeNoisePicture(int width, int height, unsigned seed = 2);

// A port on 127.0.0.1 that was free a moment ago.
int pickFreePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool isListening(int port);

class XDisplay {
 public:
  // Xvfb with one screen of width × height at 24 bits.
  static std::unique_ptr<XDisplay> startXvfb(int width, int height, const std::string& logPath);
  // Xvnc with one screen, serving RFB on 127.0.0.1:rfbPort with security None.
  static std::unique_ptr<XDisplay> startXvnc(int width, int height, int rfbPort, const std::string& logPath);
  ~XDisplay();

  std::string name() const { return ":" + std::to_string(number_); }
  // Shows the picture in a borderless window at the top-left corner and waits until the
  // screen shows it; throws when it does not within the time.
  void show(const RgbPicture& picture, const std::string& directory);
  // The whole screen as xwd dumps it.
  RgbPicture capture() const;
  void movePointer(int x, int y) const;

 private:
  XDisplay(ChildProcess server, int number) : server_(std::move(server)), number_(number) {}
  static std::unique_ptr<XDisplay> start(std::vector<std::string> argv, const std::string& logPath);

  ChildProcess server_;
  int number_;
  std::unique_ptr<ChildProcess> viewer_;
};

// Parses an XWD dump of a TrueColor screen (as `xwd -root` writes it).
RgbPicture parseXwd(platform::ByteView dump);

}  // namespace testing_support
