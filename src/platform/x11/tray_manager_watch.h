#pragma once

// Whether a tray host that docks icons through XEmbed is there, and the moment one comes:
// such a host owns the selection _NET_SYSTEM_TRAY_S<screen> and announces it with a MANAGER
// client message to the root window, which any client that listens to the root window's
// structure hears. The watch listens on a connection of its own; whoever waits polls its
// file descriptor and reads what came with arrived(). Used from one thread.

#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

class TrayManagerWatch {
 public:
  // Opens `display` ($DISPLAY when empty) and listens; throws XcbError when it cannot.
  explicit TrayManagerWatch(const std::string& display = {});

  // Readable when something may have come for arrived() to read.
  int fileDescriptor() const { return connection_->fileDescriptor(); }
  // The selection has an owner now; asks the server.
  bool present() const;
  // Reads every event that has come; true when a tray host announced itself among them.
  bool arrived();
  // The display went away: nothing more will come, and the descriptor stays readable.
  bool broken() const { return connection_->broken(); }

 private:
  std::unique_ptr<XcbConnection> connection_;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
};

}  // namespace platform::x11
