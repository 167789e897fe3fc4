#pragma once

// Real X displays for tests: numbers for the servers that tests start, known pictures shown
// full screen, and the screen read back through xwd, to check what a VNC client decodes
// against what the display shows.

#include <memory>
#include <string>

#include "platform/bytes.h"
#include "support/child_process.h"

namespace testing_support {

// A display number that no other test's X server on this machine has while the value lives.
// X servers that pick their own number (-displayfd) take the lowest free one in their network
// namespace and do not see the servers of other namespaces, so servers started at once in
// different namespaces take the same number; and a server compiles its keymap into a file
// named after its number, so one of two such servers may fail to start ("XKB: Failed to
// compile keymap"). The numbers come from far above those the servers pick themselves, each
// held by a lock that ends with the value or with the process.
class DisplayNumber {
 public:
  DisplayNumber();  // throws when none is free
  ~DisplayNumber();
  DisplayNumber(const DisplayNumber&) = delete;
  DisplayNumber& operator=(const DisplayNumber&) = delete;

  // ":N"
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  int number_ = -1;
  std::string path_;
  int lock_ = -1;
};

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
