/*
 * Opens X connections without letting a silent server hold the caller past a time-out, and wraps
 * the result in an owner that disconnects it. The blocking connect runs on a detached thread; it
 * hands its connection to the waiting caller or, if the caller has given up, closes it itself. A
 * display with such a late connect is remembered, and further opens of it fail at once until the
 * connect ends. The remaining methods query the server through the open connection.
 */
#include "platform/x11/xcb_connection.h"

#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace platform::x11 {

namespace {

// The displays with a connect that outlived its open's time-out, and how many such connects
// are still under way. Shared with each connect's thread, which may end after the process
// has begun to exit and destroyed its statics.
class Unanswered {
 public:
  static std::shared_ptr<Unanswered> shared() {
    static const auto unanswered = std::make_shared<Unanswered>();
    return unanswered;
  }
  bool has(const std::string& display) {
    std::lock_guard lock(mutex_);
    return waiting_.contains(display);
  }
  // Counted, because several opens of one display may time out together: after two of them the
  // display stays listed until both connects have ended.
  void add(const std::string& display) {
    std::lock_guard lock(mutex_);
    ++waiting_[display];
  }
  void remove(const std::string& display) {
    std::lock_guard lock(mutex_);
    const auto found = waiting_.find(display);
    if (found != waiting_.end() && --found->second == 0) waiting_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> waiting_;
};

// Shared by the opener and its connect thread, which may outlive the opener. Under the mutex
// either the connection is stored or the wait is abandoned, never both, so exactly one side has to
// close the connection.
struct Connect {
  std::mutex mutex;
  std::condition_variable done;
  xcb_connection_t* connection = nullptr;
  int screenNumber = 0;
  bool abandoned = false;
};

// xcb_connect, waited for at most `timeout`; null when it took longer, and then the connect
// closes whatever it gets by itself.
xcb_connection_t* connectWithin(const std::string& name, std::chrono::milliseconds timeout, int& screenNumber) {
  auto connect = std::make_shared<Connect>();
  std::thread([connect, name, unanswered = Unanswered::shared()] {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
    {
      std::lock_guard lock(connect->mutex);
      if (!connect->abandoned) {
        connect->connection = connection;
        connect->screenNumber = screen;
        connect->done.notify_one();
        return;
      }
    }
    // Nobody waits any more, so this thread owns the connection. The display is unlisted only
    // after the disconnect.
    xcb_disconnect(connection);
    unanswered->remove(name);
  }).detach();
  std::unique_lock lock(connect->mutex);
  // The condition also covers a connect that finished before the wait began, and wake-ups without
  // a result.
  if (!connect->done.wait_for(lock, timeout, [&] { return connect->connection != nullptr; })) {
    connect->abandoned = true;
    // Still under the lock, so the thread cannot see the wait as abandoned and remove the display
    // before it is added; in the reverse order the entry would stay for good.
    Unanswered::shared()->add(name);
    return nullptr;
  }
  screenNumber = connect->screenNumber;
  return connect->connection;
}

}  // namespace

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& display) { return open(display, kOpenTimeout); }

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& display, std::chrono::milliseconds timeout) {
  std::string name = display;
  if (name.empty()) {
    const char* variable = std::getenv("DISPLAY");
    name = variable ? variable : "";
  }
  if (name.empty()) throw XcbError("No X display: DISPLAY is not set");
  // Refusing here spares the caller another full time-out and avoids one more blocked thread. The
  // name is compared as written, so ":0" and ":0.0" are listed apart.
  if (Unanswered::shared()->has(name)) throw XcbError("The X display " + name + " is not answering");
  int screenNumber = 0;
  xcb_connection_t* connection = connectWithin(name, timeout, screenNumber);
  if (!connection) {
    char seconds[32];
    // A time-out of 2500 ms reads as "2.5" and one of 3000 ms as "3".
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(timeout).count());
    throw XcbError("The X display " + name + " did not answer within " + seconds + " s");
  }
  // xcb_connect never returns null; a failed connection must still be disconnected.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    throw XcbError("Cannot open the X display " + name);
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // Steps to the screen the display name selected: number 0 takes no step, number 1 takes one.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0 || !screens.data) {
    xcb_disconnect(connection);
    throw XcbError("The X display " + name + " has no screen " + std::to_string(screenNumber));
  }
  // The screen data belongs to the connection's setup and stays valid only as long as the
  // connection, which the new object now owns.
  return std::unique_ptr<XcbConnection>(new XcbConnection(connection, screens.data, screenNumber, std::move(name)));
}

XcbConnection::XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen, int screenNumber,
                             std::string displayName)
    : connection_(connection), screen_(screen), screenNumber_(screenNumber), displayName_(std::move(displayName)) {}

XcbConnection::~XcbConnection() { xcb_disconnect(connection_); }

bool XcbConnection::hasExtension(xcb_extension_t* extension) const {
  // The answer is cached and owned by XCB, so it must not be freed here.
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, extension);
  return data && data->present;
}

// With onlyIfExists, a name no client has interned gives XCB_ATOM_NONE, the same result as a
// failed request.
xcb_atom_t XcbConnection::atom(const std::string& name, bool onlyIfExists) const {
  auto cookie = xcb_intern_atom(connection_, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
  auto reply = takeReply(connection_, xcb_intern_atom_reply, cookie);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace platform::x11
