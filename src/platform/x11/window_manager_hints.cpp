/*
 * Turns a window style into the properties a window manager reads when the window is mapped. The
 * atoms are interned once at construction and looked up by name afterwards. Preparing a window
 * writes the Motif hints, asks which window manager is running to choose the window type, and
 * then, only for styles that want it, adds the desktop and the states. The properties are sent
 * without waiting for an answer, so the caller must send its map request later on the same
 * connection to keep the order.
 */
#include "platform/x11/window_manager_hints.h"

#include <algorithm>

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {
namespace {

// The Motif window manager hints, as every window manager reads them.
constexpr std::uint32_t kHintsFunctions = 1, kHintsDecorations = 2;
constexpr std::uint32_t kFunctionResize = 2, kFunctionMove = 4, kFunctionMaximize = 16, kFunctionClose = 32;
constexpr std::uint32_t kDecorationBorder = 2, kDecorationResizeHandle = 4, kDecorationTitle = 8,
                        kDecorationMenu = 16, kDecorationMaximize = 64;

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

constexpr std::string_view kTypeNormal = "_NET_WM_WINDOW_TYPE_NORMAL";
constexpr std::string_view kTypeDialog = "_NET_WM_WINDOW_TYPE_DIALOG";
constexpr std::string_view kTypeToolbar = "_NET_WM_WINDOW_TYPE_TOOLBAR";

}  // namespace

// The position of a name here is the position of its atom in atoms_, so a name added here needs a
// larger size in both arrays.
const std::array<const char*, 12> WindowManagerHints::kAtomNames = {
    "_MOTIF_WM_HINTS",     "_NET_WM_WINDOW_TYPE",        "_NET_WM_DESKTOP",      "_NET_WM_STATE",
    "_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE",        "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
    "UTF8_STRING",         "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_TOOLBAR",
};

// The first word, 1 | 2 = 3, says that both the functions and the decorations are given. A
// fixed-size window yields {3, 36, 26, 0, 0} and a resizable one {3, 54, 94, 0, 0}. Minimising is
// withheld by leaving its bits out.
std::array<std::uint32_t, 5> motifHints(const WindowStyle& style) {
  std::uint32_t functions = kFunctionMove | kFunctionClose;
  std::uint32_t decorations = kDecorationBorder | kDecorationTitle | kDecorationMenu;
  if (style.resizable) {
    functions |= kFunctionResize | kFunctionMaximize;
    decorations |= kDecorationResizeHandle | kDecorationMaximize;
  }
  return {kHintsFunctions | kHintsDecorations, functions, decorations, 0, 0};
}

// A dialog gives toolbar then dialog under a manager named exactly "Openbox", and dialog alone
// under any other or when the name is empty. An application window gives the normal type
// everywhere.
std::vector<std::string> windowTypeNames(const WindowStyle& style, std::string_view manager) {
  std::vector<std::string> types;
  if (style.dialog && manager == "Openbox") types.emplace_back(kTypeToolbar);
  types.emplace_back(style.dialog ? kTypeDialog : kTypeNormal);
  return types;
}

// When the window cannot be queried, the root of the display's first screen stands in.
xcb_window_t rootOf(xcb_connection_t* connection, xcb_window_t window) {
  auto geometry = takeReply(connection, xcb_get_geometry_reply, xcb_get_geometry(connection, window));
  return geometry ? geometry->root : xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

WindowManagerHints::WindowManagerHints(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection), root_(root) {
  std::array<xcb_intern_atom_cookie_t, kAtomNames.size()> cookies{};
  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    const std::string_view name = kAtomNames[i];
    cookies[i] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
  }
  // Replies are read in a loop of their own; reading each right after its request would wait for
  // the server twelve times.
  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    auto reply = takeReply(connection_, xcb_intern_atom_reply, cookies[i]);
    atoms_[i] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
}

// Finds only names listed in kAtomNames; one that is not listed gives XCB_ATOM_NONE, as does one
// whose interning failed.
xcb_atom_t WindowManagerHints::atom(std::string_view name) const {
  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    if (name == kAtomNames[i]) return atoms_[i];
  }
  return XCB_ATOM_NONE;
}

std::string WindowManagerHints::managerName() const {
  const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  const auto window = [&](xcb_window_t of) -> xcb_window_t {
    auto reply = takeReply(connection_, xcb_get_property_reply,
                           xcb_get_property(connection_, 0, of, check, XCB_ATOM_WINDOW, 0, 1));
    // A property that is not set comes back with format 0 and no data, so the format and length
    // are checked before the value is read.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return XCB_WINDOW_NONE;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  };
  // The check window names itself too; one left behind by a window manager that has gone
  // no longer exists, or belongs to another.
  const xcb_window_t manager = window(root_);
  if (manager == XCB_WINDOW_NONE || window(manager) != manager) return {};
  // The length is counted in units of four bytes, so up to 1024 bytes of the name are read.
  auto reply = takeReply(connection_, xcb_get_property_reply,
                         xcb_get_property(connection_, 0, manager, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 256));
  if (!reply || reply->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

void WindowManagerHints::prepare(xcb_window_t window, const WindowStyle& style) const {
  const auto motif = motifHints(style);
  const xcb_atom_t motifAtom = atom("_MOTIF_WM_HINTS");
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, motifAtom, motifAtom, 32,
                      static_cast<std::uint32_t>(motif.size()), motif.data());

  std::vector<xcb_atom_t> types;
  // The manager's name is asked for at every call, so a window manager started since the last
  // mapping gets the type meant for it.
  for (const auto& name : windowTypeNames(style, managerName())) types.push_back(atom(name));
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(types.size()), types.data());

  // A window that wants neither keeps whatever desktop and states it has.
  if (!style.allWorkspaces && !style.above) return;
  if (style.allWorkspaces) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &kAllDesktops);
  }
  // The states are read first because the write below replaces the whole list, and states set by
  // others, such as the toolkit, have to be carried over.
  const xcb_atom_t stateAtom = atom("_NET_WM_STATE");
  auto reply = takeReply(connection_, xcb_get_property_reply,
                         xcb_get_property(connection_, 0, window, stateAtom, XCB_ATOM_ATOM, 0, 64));
  std::vector<xcb_atom_t> states;
  if (reply && reply->format == 32) {
    const auto* first = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    states.assign(first, first + xcb_get_property_value_length(reply.get()) / 4);
  }
  // Preparing the same window again before another mapping must not list a state twice.
  const auto add = [&](xcb_atom_t state) {
    if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
  };
  if (style.allWorkspaces) add(atom("_NET_WM_STATE_STICKY"));
  if (style.above) add(atom("_NET_WM_STATE_ABOVE"));
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, stateAtom, XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(states.size()), states.data());
}

}  // namespace platform::x11
