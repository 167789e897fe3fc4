#pragma once

// The controller's "unread" command: a controller that connects in high performance mode,
// finishes the RFB handshake and then asks for the screen again and again without reading
// any of it, as a client whose reading has hung does while its input still goes out.

#include <string>

namespace road {

struct UnreadOptions {
  std::string home;
  std::string signal;
  // Seconds the requests go on.
  double seconds = 60;
  // Seconds between two requests.
  double every = 0.05;
  // Seconds the Mac's user has to accept, each time the Mac says it is asking.
  double approvalTimeout = 70;
};

// The exit status: 0 once the requests went on for the whole time or the Mac ended the
// connection under them; 1 when the handshake failed.
int unread(const UnreadOptions& options);

}  // namespace road
