/*
 * Keeps one table that pairs the name of each frame source with the function that builds it from
 * the settings. Both public functions read that table, so a new entry is at once listed and
 * selectable. Looking up a maker builds no source yet.
 */
#include "frame_source_factory.h"

#include <stdexcept>
#include <utility>

#include "server/capture/display_capturer.h"
#include "server/capture/x11_capture_layer.h"
#include "synthetic_frame_source.h"

namespace server {

namespace {

const std::vector<std::pair<std::string, SourceMaker>>& makers() {
  static const std::vector<std::pair<std::string, SourceMaker>> all{
      {"synthetic",
       [](const SourceSettings& settings) -> std::shared_ptr<FrameSource> {
         SyntheticFrameSource::Options options;
         options.scene = {settings.size.width, settings.size.height, settings.grainy};
         options.rate = settings.rate;
         options.pictureLimit = settings.pictureLimit;
         return std::make_shared<SyntheticFrameSource>(options);
       }},
      {"display",
       [](const SourceSettings& settings) -> std::shared_ptr<FrameSource> {
         // Only the display and the log are used here; size, rate and picture limit have no effect
         // on this source.
         return DisplayCapturer::make(std::make_shared<X11CaptureLayer>(settings.display, settings.log));
       }},
  };
  return all;
}

}  // namespace

std::vector<std::string> frameSourceNames() {
  std::vector<std::string> names;
  for (const auto& [name, maker] : makers()) names.push_back(name);
  return names;
}

SourceMaker frameSourceMaker(const std::string& name) {
  for (const auto& [known, maker] : makers()) {
    // The match is exact: "Display" is not "display" and ends in the exception below.
    if (known == name) return maker;
  }
  throw std::invalid_argument("unknown frame source \"" + name + "\"");
}

}  // namespace server
