/*
 * Asks the X server for its key map once and unpacks the answer into a bitset indexed by key code.
 */
#include "platform/x11/keys_down.h"

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

KeyCodes keysDown(xcb_connection_t* connection) {
  KeyCodes down;
  auto reply = takeReply(connection, xcb_query_keymap_reply, xcb_query_keymap(connection));
  if (!reply) return down;
  // Eight codes share a byte, lowest bit first: code 38 is bit 6 of byte 4.
  for (std::size_t code = 0; code < down.size(); ++code) {
    if (reply->keys[code / 8] & (1u << (code % 8))) down.set(code);
  }
  return down;
}

}  // namespace platform::x11
