#include "platform/x11/xtest_injector.h"

// The XKB header names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace platform::x11 {

namespace {

constexpr std::uint32_t kNoSymbol = 0;
constexpr std::uint32_t kIsoLevel3Shift = 0xFE03;
// Clients read a changed map when its MappingNotify reaches them, after the keys pressed
// before it: a keycode bound anew sooner than this after its last press could reach them
// with the new keysym. A round trip cannot stand for this wait: it tells that the server
// has handled the press, not that a busy client has read it. The wait runs on the
// desktop's input thread, so it slows the typing of such characters and nothing else. A
// client busy for a twentieth of a second is common enough on a loaded machine: a quarter
// of one keeps a margin, and with a score of spare keycodes still types some eighty such
// characters a second.
constexpr std::chrono::milliseconds kRebindAfter{250};
// XTest requests are small and cost the X server little each, but a client that floods
// input faster than the server takes it would otherwise keep its socket full and the server
// busy with it for as long as the flood lasts. Every so many requests a round trip is asked
// for, and the one asked for before it is waited for: at most twice these few wait in the
// server, and it always has the next ones to work on meanwhile.
constexpr std::size_t kRequestsPerRoundTrip = 256;

// The spare keycode that type(keysym) presses: the one bound to it, else the least recently
// used.
template <typename Spares>
auto spareFor(Spares& spares, std::uint32_t keysym) {
  auto bound = std::find_if(spares.begin(), spares.end(), [keysym](const auto& s) { return s.keysym == keysym; });
  if (bound != spares.end()) return bound;
  return std::min_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
}

}  // namespace

std::unique_ptr<XTestInjector> XTestInjector::open(const std::string& display) {
  auto connection = XcbConnection::open(display);
  if (!connection->hasExtension(&xcb_test_id)) {
    throw InputInjectionError("The X display " + connection->displayName() +
                              " has no XTEST extension, so input cannot be injected");
  }
  auto version = takeReply(connection->get(), xcb_test_get_version_reply, xcb_test_get_version(connection->get(), 2, 2));
  if (!version) {
    throw InputInjectionError("The X display " + connection->displayName() + " refused the XTEST extension");
  }
  return std::unique_ptr<XTestInjector>(new XTestInjector(std::move(connection)));
}

XTestInjector::XTestInjector(std::unique_ptr<XcbConnection> connection) : connection_(std::move(connection)) {
  xcb_connection_t* c = connection_->get();
  if (connection_->hasExtension(&xcb_xkb_id)) {
    auto use = takeReply(c, xcb_xkb_use_extension_reply, xcb_xkb_use_extension(c, 1, 0));
    haveXkb_ = use && use->supported;
  }
  if (haveXkb_) {
    // The group is read once and then followed through state events, not asked for at
    // every key.
    xkbEvent_ = xcb_get_extension_data(c, &xcb_xkb_id)->first_event;
    // An XKB client is not sent the core MappingNotify of a new layout (setxkbmap): it
    // learns of it through these.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_STATE_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY;
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, XCB_XKB_MAP_PART_KEY_SYMS,
                          XCB_XKB_MAP_PART_KEY_SYMS, nullptr);
    auto state = takeReply(c, xcb_xkb_get_state_reply, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD));
    group_ = state ? state->group : 0;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  minKeycode_ = setup->min_keycode;
  maxKeycode_ = setup->max_keycode;
  readMapping();
}

XTestInjector::~XTestInjector() { restore(); }

void XTestInjector::readMapping() {
  xcb_connection_t* c = connection_->get();
  const int count = maxKeycode_ - minKeycode_ + 1;
  auto reply = takeReply(c, xcb_get_keyboard_mapping_reply,
                         xcb_get_keyboard_mapping(c, minKeycode_, static_cast<std::uint8_t>(count)));
  mappingStale_ = false;
  if (!reply) return;
  perKeycode_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
  keysyms_.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply.get()));

  // Keys that carry no symbol at all are free to bind; what they had (nothing) is what
  // restore() gives back. A binding of ours that another client's map replaced is no
  // longer ours to undo, and a key a new layout left empty is free.
  std::vector<Spare> spares;
  for (int k = minKeycode_; k <= maxKeycode_; ++k) {
    const auto keycode = static_cast<std::uint8_t>(k);
    auto known = std::find_if(spares_.begin(), spares_.end(), [keycode](const Spare& s) { return s.keycode == keycode; });
    bool empty = true;
    // XKB hands a binding back in its own columns: ours has our keysym and nothing else.
    bool ours = known != spares_.end() && known->keysym != kNoSymbol;
    for (int column = 0; column < perKeycode_; ++column) {
      const std::uint32_t sym = symbol(keycode, column);
      empty = empty && sym == kNoSymbol;
      ours = ours && (sym == known->keysym || sym == kNoSymbol);
    }
    ours = ours && !empty;
    if (ours || (empty && known != spares_.end() && known->keysym == kNoSymbol)) {
      spares.push_back(*known);
    } else if (empty) {
      spares.push_back(Spare{keycode, kNoSymbol, 0, {}});
    }
  }
  spares_ = std::move(spares);
}

void XTestInjector::takeEvents() {
  xcb_connection_t* c = connection_->get();
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
    // Any other client's change of the map (setxkbmap, our own bindings alike) is read
    // again before the next lookup.
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_MAPPING_NOTIFY) mappingStale_ = true;
    if (haveXkb_ && type == xkbEvent_) {
      const auto* state = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event.get());
      if (state->xkbType == XCB_XKB_STATE_NOTIFY) group_ = state->group;
      if (state->xkbType == XCB_XKB_MAP_NOTIFY || state->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) mappingStale_ = true;
    }
  }
}

std::uint32_t XTestInjector::symbol(std::uint8_t keycode, int column) const {
  if (keycode < minKeycode_ || column >= perKeycode_) return kNoSymbol;
  const std::size_t index = static_cast<std::size_t>(keycode - minKeycode_) * static_cast<std::size_t>(perKeycode_) +
                            static_cast<std::size_t>(column);
  return index < keysyms_.size() ? keysyms_[index] : kNoSymbol;
}

void XTestInjector::move(int x, int y) {
  ++unconfirmed_;
  xcb_test_fake_input(connection_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root(),
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
}

void XTestInjector::button(int button, bool down) {
  ++unconfirmed_;
  xcb_test_fake_input(connection_->get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                      static_cast<std::uint8_t>(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void XTestInjector::key(std::uint8_t keycode, bool down) {
  ++unconfirmed_;
  xcb_test_fake_input(connection_->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE,
                      0, 0, 0);
}

void XTestInjector::flush() {
  xcb_connection_t* c = connection_->get();
  if (unconfirmed_ >= kRequestsPerRoundTrip) {
    if (confirmation_) takeReply(c, xcb_get_input_focus_reply, *confirmation_);
    confirmation_ = xcb_get_input_focus(c);
    unconfirmed_ = 0;
  }
  xcb_flush(c);
}

void XTestInjector::sync() {
  xcb_connection_t* c = connection_->get();
  if (confirmation_) takeReply(c, xcb_get_input_focus_reply, *std::exchange(confirmation_, std::nullopt));
  takeReply(c, xcb_get_input_focus_reply, xcb_get_input_focus(c));
  unconfirmed_ = 0;
}

std::optional<XTestInjector::Stroke> XTestInjector::find(std::uint32_t keysym) {
  if (keysym == kNoSymbol) return std::nullopt;
  takeEvents();
  if (mappingStale_) readMapping();
  const int group = group_;
  // The core map lists group 1 as columns 0 and 1, group 2 as 2 and 3, and the third and
  // fourth levels of group 1 as columns 4 and 5. Other groups are left to spare keycodes.
  struct Level {
    int column;
    bool shift;
    bool levelThree;
  };
  std::vector<Level> levels;
  if (group == 0) {
    levels = {{0, false, false}, {1, true, false}, {4, false, true}, {5, true, true}};
  } else if (group == 1) {
    levels = {{2, false, false}, {3, true, false}};
  } else {
    return std::nullopt;
  }
  std::optional<std::uint8_t> levelThreeKey;
  for (int k = minKeycode_; k <= maxKeycode_ && !levelThreeKey; ++k) {
    if (symbol(static_cast<std::uint8_t>(k), 0) == kIsoLevel3Shift) levelThreeKey = static_cast<std::uint8_t>(k);
  }
  for (const Level& level : levels) {
    if (level.levelThree && !levelThreeKey) break;
    for (int k = minKeycode_; k <= maxKeycode_; ++k) {
      const auto keycode = static_cast<std::uint8_t>(k);
      if (symbol(keycode, level.column) != keysym) continue;
      for (Spare& spare : spares_) {
        if (spare.keycode == keycode) spare.lastUse = ++uses_;
      }
      Stroke stroke{keycode, level.shift, std::nullopt};
      if (level.levelThree) stroke.levelThreeKey = levelThreeKey;
      return stroke;
    }
  }
  return std::nullopt;
}

void XTestInjector::bind(std::uint8_t keycode, std::uint32_t keysym) {
  if (perKeycode_ <= 0) return;
  // The keysym on both levels of every group, so that a Shift held by the client does not
  // change what the key types.
  std::vector<xcb_keysym_t> symbols(static_cast<std::size_t>(perKeycode_), keysym);
  if (keysym == kNoSymbol) std::fill(symbols.begin(), symbols.end(), kNoSymbol);
  ++unconfirmed_;
  xcb_change_keyboard_mapping(connection_->get(), 1, keycode, static_cast<std::uint8_t>(perKeycode_), symbols.data());
  const std::size_t first = static_cast<std::size_t>(keycode - minKeycode_) * static_cast<std::size_t>(perKeycode_);
  if (first + symbols.size() <= keysyms_.size()) std::copy(symbols.begin(), symbols.end(), keysyms_.begin() + first);
}

std::chrono::steady_clock::duration XTestInjector::rebindWait(std::uint32_t keysym) const {
  if (spares_.empty()) return {};
  const auto spare = spareFor(spares_, keysym);
  // A keycode that restore() emptied after its last press waits all the same: the empty
  // mapping and the new one may both reach a client after that press.
  if (spare->keysym == keysym) return {};
  const auto since = std::chrono::steady_clock::now() - spare->pressedAt;
  return since < kRebindAfter ? kRebindAfter - since : std::chrono::steady_clock::duration{};
}

bool XTestInjector::type(std::uint32_t keysym) {
  if (spares_.empty() || perKeycode_ <= 0 || keysym == kNoSymbol) return false;
  const auto wait = rebindWait(keysym);
  if (wait > std::chrono::steady_clock::duration{}) std::this_thread::sleep_for(wait);
  auto spare = spareFor(spares_, keysym);
  if (spare->keysym != keysym) {
    bind(spare->keycode, keysym);
    spare->keysym = keysym;
    // The server must have the new map before the key arrives: a round trip orders them.
    sync();
  }
  spare->lastUse = ++uses_;
  spare->pressedAt = std::chrono::steady_clock::now();
  key(spare->keycode, true);
  key(spare->keycode, false);
  flush();
  return true;
}

void XTestInjector::restore() {
  // An empty mapping is a binding like any other: sent right after the last press, it could
  // be read by a busy client before that press is, which would then type nothing.
  std::chrono::steady_clock::time_point lastPress;
  for (const Spare& spare : spares_) {
    if (spare.keysym != kNoSymbol) lastPress = std::max(lastPress, spare.pressedAt);
  }
  if (const auto since = std::chrono::steady_clock::now() - lastPress; since < kRebindAfter) {
    std::this_thread::sleep_for(kRebindAfter - since);
  }
  for (Spare& spare : spares_) {
    if (spare.keysym == 0) continue;
    bind(spare.keycode, kNoSymbol);
    spare.keysym = 0;
  }
  // Once this returns, the server has handled every release and binding sent before: a
  // session's end leaves nothing for other clients to see held.
  sync();
}

}  // namespace platform::x11
