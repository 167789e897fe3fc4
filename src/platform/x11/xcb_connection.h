#pragma once

// One connection to an X server through xcb, with the screen it opened on. Each component
// that talks to the display (capture, input, the watcher, the clipboard) owns a connection
// of its own, so that none waits behind another's requests; a connection is used from one
// thread at a time. Closing is the destructor's job.
//
// Opening waits for the X server's answer at most a few seconds: a server that takes the
// connection and never answers fails the open with a clear error instead of holding the
// caller for ever. The connect goes on by itself on a thread of its own until the server
// answers or goes; meanwhile further opens of that display fail at once, so that a hung
// server costs one waiting thread, not one for every attempt. An open still blocks its
// caller for up to that time: callers on an executor's thread open elsewhere.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform::x11 {

// The display could not be opened or went away.
class XcbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Replies, events and errors of xcb are malloc'ed; this frees them.
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Waits for the reply to `cookie`; empty when the request failed. `error`, when given,
// receives the X error (empty on success).
template <typename Reply, typename Cookie>
XcbReply<Reply> takeReply(xcb_connection_t* connection,
                          Reply* (*replyFunction)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie,
                          XcbReply<xcb_generic_error_t>* error = nullptr) {
  xcb_generic_error_t* rawError = nullptr;
  XcbReply<Reply> reply(replyFunction(connection, cookie, &rawError));
  XcbReply<xcb_generic_error_t> owned(rawError);
  if (error) *error = std::move(owned);
  return reply;
}

class XcbConnection {
 public:
  static constexpr std::chrono::milliseconds kOpenTimeout{5000};

  // Opens `display`, or the one $DISPLAY names when empty, within `timeout`. Throws XcbError
  // with a text that names the display.
  static std::unique_ptr<XcbConnection> open(const std::string& display = {});
  static std::unique_ptr<XcbConnection> open(const std::string& display, std::chrono::milliseconds timeout);

  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  // Which of the display's screens screen() is (":0.1" opens on 1).
  int screenNumber() const { return screenNumber_; }
  xcb_window_t root() const { return screen_->root; }
  // The display's name as given, or $DISPLAY's.
  const std::string& displayName() const { return displayName_; }
  // For poll(): readable when events or replies arrive.
  int fileDescriptor() const { return xcb_get_file_descriptor(connection_); }
  // The server closed the connection, or a protocol error broke it.
  bool broken() const { return xcb_connection_has_error(connection_) != 0; }
  // Whether the server offers the extension; the answer is cached by xcb.
  bool hasExtension(xcb_extension_t* extension) const;
  // Interns an atom; XCB_ATOM_NONE when the request fails.
  xcb_atom_t atom(const std::string& name, bool onlyIfExists = false) const;

 private:
  XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen, int screenNumber, std::string displayName);

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  int screenNumber_;
  std::string displayName_;
};

}  // namespace platform::x11
