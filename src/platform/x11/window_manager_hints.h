#pragma once

// What a top-level window offers its user and where it lives, told to the window manager
// before the window is mapped, which is when window managers read it: the Motif hints (the
// frame's buttons and the functions behind them), the window's type, the workspaces it
// joins and its first states. No window here offers minimising.
//
// Most window managers honour the Motif functions. Openbox, by design, takes only resize
// and move from them and offers no minimising to toolbars and menus alone; it treats a
// dialog without a parent and a toolbar alike, as transients of their application. Under
// it a dialog is typed a toolbar first, with the dialog type after that for every other
// reader (a window manager takes the first type it knows; elsewhere the toolbar type would
// be wrong: some window managers hide the toolbars of an application that is not active).
// An application window typed a toolbar would become such a transient too, following the
// dialog onto every workspace and covering it, so under openbox application windows keep
// the minimise button it always gives them.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

struct WindowStyle {
  // Resizing and maximising, beside the moving and closing that every window offers.
  bool resizable = false;
  // A dialog of its own, without a parent window, rather than an application window.
  bool dialog = false;
  // On every workspace, as the window manager's sticky windows are.
  bool allWorkspaces = false;
  // Above ordinary windows.
  bool above = false;
};

// The five words of _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
std::array<std::uint32_t, 5> motifHints(const WindowStyle& style);
// The _NET_WM_WINDOW_TYPE atoms' names, the most wanted first, for the window manager that
// names itself `manager`.
std::vector<std::string> windowTypeNames(const WindowStyle& style, std::string_view manager);

// The root window of the screen that `window` is on.
xcb_window_t rootOf(xcb_connection_t* connection, xcb_window_t window);

// Speaks to the window manager through a connection that someone else owns (the toolkit's,
// so that these requests reach the server before the toolkit's own map request), from the
// thread that uses that connection.
class WindowManagerHints {
 public:
  // Interns the atoms it needs: one round trip.
  WindowManagerHints(xcb_connection_t* connection, xcb_window_t root);

  // The running window manager's name as it announces it (_NET_SUPPORTING_WM_CHECK and
  // that window's _NET_WM_NAME); empty when none runs.
  std::string managerName() const;

  // Sets the style's hints on `window`, which is not mapped: the Motif hints, the type for
  // the running window manager, and, for every workspace and above others, _NET_WM_DESKTOP
  // 0xFFFFFFFF and the states _NET_WM_STATE_STICKY and _NET_WM_STATE_ABOVE beside the states
  // the window has already. A window manager forgets the last two whenever the window is
  // unmapped, so they are set before each mapping.
  void prepare(xcb_window_t window, const WindowStyle& style) const;

 private:
  // The atoms' names, interned at construction; atom() finds them by name.
  static const std::array<const char*, 12> kAtomNames;
  xcb_atom_t atom(std::string_view name) const;

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::array<xcb_atom_t, 12> atoms_{};
};

}  // namespace platform::x11
