#pragma once

// The frame sources the screen-server tool can serve, by the name its --source takes. A
// source is made afresh for every session, as the server starts and stops its source once
// a session.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/frame_source.h"

namespace server {

// Everything a source may need from the command line; each source reads its own part.
struct SourceSettings {
  PixelSize size{1920, 1080};
  double rate = 60;
  std::int64_t pictureLimit = 0;
  bool grainy = false;
  // The X display the display source captures; empty for $DISPLAY.
  std::string display;
  // Where the display source notes how it captures.
  std::function<void(const std::string&)> log;
};

using SourceMaker = std::function<std::shared_ptr<FrameSource>(const SourceSettings&)>;

// In the order --help lists them.
std::vector<std::string> frameSourceNames();
// A maker for the named source; throws std::invalid_argument for a name not listed.
SourceMaker frameSourceMaker(const std::string& name);

}  // namespace server
