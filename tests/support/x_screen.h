#pragma once

// Known pictures on real X displays: shown full screen, and the screen read back through
// xwd, to check what a VNC client decodes against what the display shows.

#include <memory>
#include <string>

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

// A picture shown in a borderless window at the top-left corner of an X display (":N")
// for as long as the value lives. The constructor waits until the screen shows it, and
// throws when it does not within the time.
class ShownPicture {
 public:
  ShownPicture(const std::string& display, const RgbPicture& picture, const std::string& directory);

 private:
  std::unique_ptr<ChildProcess> viewer_;
};

// The whole screen as xwd dumps it.
RgbPicture captureScreen(const std::string& display);
void movePointer(const std::string& display, int x, int y);

// Parses an XWD dump of a TrueColor screen (as `xwd -root` writes it).
RgbPicture parseXwd(platform::ByteView dump);

}  // namespace testing_support
