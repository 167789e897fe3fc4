/*
 * Records the input an X client receives and turns key events back into text. After the
 * constructor has set up the window, one thread does the reading: run() drains the connection into
 * a queue, holds each event until it is old enough and passes it to take(), which appends it to
 * events_ under the mutex. Other threads get copies through events(), on which typed() and
 * waitFor() are built. A keycode is translated when its event is taken, with the map readMapping()
 * stored last, so mapping notices and key presses must stay in order.
 */
#include "integration/desktop/x_listener.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>

namespace testing_support {

namespace {

// Picks the length by value and spreads the bits six to a byte: 20AC needs three bytes, E2 82 AC.
std::string utf8(std::uint32_t v) {
  std::string out;
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (v < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
  return out;
}

}  // namespace

// Runs through the shell, so `command` may hold several words and options. A failed popen gives an
// empty string, and the exit status is dropped, so a command that fails without output looks like
// one that had nothing to print.
std::string displayCommandOutput(const std::string& display, const std::string& command) {
  const std::string line = "DISPLAY=" + display + " " + command + " 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return {};
  std::string text;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// Keysyms in the Latin-1 ranges equal their code points, and those with 01 in the top byte carry
// the code point below it: 01000436 gives "ж". Others, such as Return (FF0D), give nothing.
std::string keysymText(std::uint32_t keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return utf8(keysym);
  if ((keysym >> 24) == 0x01) return utf8(keysym & 0xFFFFFF);
  if (keysym == 0x20AC) return utf8(0x20AC);  // EuroSign, as layouts carry it
  return {};
}

XListener::XListener(const std::string& display, std::chrono::milliseconds behind) : behind_(behind) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect does not return null on failure; the connection object carries the error.
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot open " + display);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  minKeycode_ = xcb_get_setup(connection_)->min_keycode;
  // Needs no lock here, because the thread is not running yet.
  readMapping();
  window_ = xcb_generate_id(connection_);
  const std::uint32_t values[] = {
      1,  // override-redirect: no window manager needed
      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
          XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(connection_, window_);
  // Focus can only go to a viewable window, so this must follow the mapping.
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // The reply itself is not needed. The server handles requests in order, so once it is here the
  // window is mapped and the focus request dealt with, and input sent after the constructor can
  // reach the window.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  thread_ = std::thread([this] { run(); });
}

// The thread uses the connection until it is joined, so closing comes last.
XListener::~XListener() {
  quit_ = true;
  thread_.join();
  xcb_disconnect(connection_);
}

// Stores the map as one flat table, perKeycode_ keysyms for each keycode from the lowest on. For
// keycodes 8 to 255 it asks for 248. Without a reply the old map stays in use.
void XListener::readMapping() {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  auto* reply = xcb_get_keyboard_mapping_reply(
      connection_,
      xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                               static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  if (!reply) return;
  perKeycode_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
  keysyms_.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);
}

std::uint32_t XListener::keysym(std::uint8_t keycode, std::uint16_t state) const {
  // Core rules: group from the state's group bits, Shift for the second level, Mod5
  // (ISO_Level3_Shift) for the third and fourth of group 1.
  const bool shift = (state & XCB_MOD_MASK_SHIFT) != 0;
  const int group = (state >> 13) & 3;
  // Columns 0 and 1 are group 1, 2 and 3 are group 2, 4 and 5 are group 1 with Mod5; Shift adds
  // one. State 2001 (hex) is group 2 with Shift, so column 3.
  int column = group == 1 ? 2 : 0;
  if (group == 0 && (state & XCB_MOD_MASK_5)) column = 4;
  column += shift ? 1 : 0;
  auto at = [&](int c) -> std::uint32_t {
    const std::size_t i = static_cast<std::size_t>(keycode - minKeycode_) * static_cast<std::size_t>(perKeycode_) +
                          static_cast<std::size_t>(c);
    // A column or keycode outside the table counts as no symbol, 0.
    return c < perKeycode_ && i < keysyms_.size() ? keysyms_[i] : 0;
  };
  std::uint32_t symbol = at(column);
  // A key with nothing on its shifted level gives its plain symbol.
  if (symbol == 0 && shift) symbol = at(column - 1);
  return symbol;
}

void XListener::run() {
  // Events as they came off the connection, each read once it is `behind_` old.
  std::deque<std::pair<std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>, std::chrono::steady_clock::time_point>>
      arrived;
  while (!quit_) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      arrived.emplace_back(std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>(event, &std::free),
                           std::chrono::steady_clock::now());
    }
    const auto now = std::chrono::steady_clock::now();
    // The queue is in order of arrival, so the first event that is not yet due ends the loop.
    while (!arrived.empty() && arrived.front().second + behind_ <= now) {
      take(arrived.front().first.get(), arrived.front().second);
      arrived.pop_front();
    }
    int wait = 20;
    if (!arrived.empty()) {
      // Rounded up, so that poll does not wake just before the event is due and spin. With 4.2 ms
      // left it waits 5 ms; the cap of 20 ms keeps quit_ noticed and bounds the delay of events
      // xcb has already read while fetching a map.
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(arrived.front().second + behind_ - now);
      wait = std::clamp(static_cast<int>(due.count()), 0, wait);
    }
    pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
    ::poll(&fd, 1, wait);
  }
}

void XListener::take(const xcb_generic_event_t* event, std::chrono::steady_clock::time_point at) {
  const std::uint8_t type = event->response_type & 0x7F;
  std::lock_guard lock(mutex_);
  // The server sends this notice to clients unasked. Presses taken after it are read with the new
  // map.
  if (type == XCB_MAPPING_NOTIFY) {
    readMapping();
  } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
    // Press and release share one layout, so one cast serves both; the same holds for buttons
    // below.
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    events_.push_back({type == XCB_KEY_PRESS ? Event::Kind::keyDown : Event::Kind::keyUp,
                       keysym(key->detail, key->state), key->root_x, key->root_y, at});
  } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
    const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
    events_.push_back({type == XCB_BUTTON_PRESS ? Event::Kind::buttonDown : Event::Kind::buttonUp, button->detail,
                       button->root_x, button->root_y, at});
  } else if (type == XCB_MOTION_NOTIFY) {
    const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
    events_.push_back({Event::Kind::motion, 0, motion->root_x, motion->root_y, at});
  }
}

std::vector<XListener::Event> XListener::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Events still held in run()'s queue are recorded after this.
void XListener::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string XListener::typed() const {
  std::string text;
  for (const Event& e : events()) {
    if (e.kind == Event::Kind::keyDown) text += keysymText(e.detail);
  }
  return text;
}

// Counts what was recorded since the last clear(), not since this call, so it can return at once.
// A limit of zero gives false without looking.
bool XListener::waitFor(Event::Kind kind, std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t seen = 0;
    for (const Event& e : events()) seen += e.kind == kind ? 1 : 0;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testing_support
