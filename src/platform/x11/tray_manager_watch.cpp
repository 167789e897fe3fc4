#include "platform/x11/tray_manager_watch.h"

namespace platform::x11 {

TrayManagerWatch::TrayManagerWatch(const std::string& display) : connection_(XcbConnection::open(display)) {
  xcb_connection_t* c = connection_->get();
  // The selection is named after the screen the connection opened on.
  selection_ = connection_->atom("_NET_SYSTEM_TRAY_S" + std::to_string(connection_->screenNumber()));
  manager_ = connection_->atom("MANAGER");
  // Listening before anyone asks who owns the selection, so that a host that comes in
  // between is heard.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, connection_->root(), XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  if (connection_->broken() || selection_ == XCB_ATOM_NONE || manager_ == XCB_ATOM_NONE) {
    throw XcbError("Cannot watch for a tray on the X display " + connection_->displayName());
  }
}

bool TrayManagerWatch::present() const {
  xcb_connection_t* c = connection_->get();
  auto reply = takeReply(c, xcb_get_selection_owner_reply, xcb_get_selection_owner(c, selection_));
  return reply && reply->owner != XCB_WINDOW_NONE;
}

bool TrayManagerWatch::arrived() {
  bool announced = false;
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_->get())}) {
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
    // Other managers (of the clipboard, of the session) announce their selections the same way.
    if (message->type == manager_ && message->format == 32 && message->data.data32[1] == selection_) announced = true;
  }
  return announced;
}

}  // namespace platform::x11
