#pragma once

// The controller's "view" command: the Mac's screen in high performance mode through the
// system's own RFB client, its last decoded picture kept as a PNG file.

#include "road/arguments.h"

namespace road {

// The exit status: 0 with the picture written, 1 with the failure printed.
int view(const Arguments& arguments);

}  // namespace road
