#pragma once

// The controller's "view" command: the Mac's screen in high performance mode through the
// system's own RFB client, its last decoded picture kept as a PNG file.

#include <string>

namespace road {

struct ViewOptions {
  std::string home;
  std::string signal;
  std::string output;
  // Seconds without an event, once a picture has come, that end the view.
  double quiet = 1.5;
  double timeout = 30;
};

// The exit status: 0 with the picture written, 1 with the failure printed.
int view(const ViewOptions& options);

}  // namespace road
