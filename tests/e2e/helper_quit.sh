#!/usr/bin/env bash
# The helper's quit rules on a real X server with a window manager, driven by keys as a
# person would: Ctrl+Q closes the main window and keeps the helper running with its
# request window and the request still waiting; a later launch brings the main window
# back; once logind (a fake on a private bus standing in for the system bus) has announced
# a power-off, Ctrl+Q ends the helper with status 0. At a logout, an X session manager of
# the test's own asks the helper to save itself and to die: the helper ends with status 0,
# does not cancel the logout, asks not to be restarted and declines no waiting request on
# the way out. With quit-on-close on, closing the main window ends it with status 0;
# Ctrl+Q does too. The tray menu's quit ends it with status 0 whatever the option says.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
e2e_private_network "$@"
FAKE_LOGIND=$ZEZ_BIN/tests/support/fake-logind
FAKE_SESSION_MANAGER=$ZEZ_BIN/tests/support/fake-session-manager
desktop_needs Xvfb openbox trayer xdotool dbus-daemon

reserve_display
exec 3>"$E2E_WORK/display.number"
timeout -k 30 300 Xvfb ":$DISPLAY_NUMBER" -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 >"$E2E_WORK/xvfb.log" 2>&1 &
E2E_PIDS+=("$!")
exec 3>&-
wait_for 30 test -s "$E2E_WORK/display.number" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$E2E_WORK/display.number")
mkdir -p "$E2E_WORK/openbox"
XDG_CONFIG_HOME="$E2E_WORK/openbox" timeout -k 30 300 openbox >"$E2E_WORK/openbox.log" 2>&1 &
E2E_PIDS+=("$!")
# A tray at the top right: the helper's icon docks at its right end.
timeout -k 30 300 trayer --edge top --align right --widthtype pixel --width 120 --height 28 --SetDockType true \
  >"$E2E_WORK/trayer.log" 2>&1 &
E2E_PIDS+=("$!")

# The system bus of this run: anybody may own any name on it.
cat >"$E2E_WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=$E2E_WORK</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
timeout -k 30 300 dbus-daemon --nofork --nopidfile --config-file="$E2E_WORK/bus.conf" --print-address=1 \
  >"$E2E_WORK/bus.address" 2>"$E2E_WORK/bus.log" &
E2E_PIDS+=("$!")
wait_for 10 grep -q '^unix:' "$E2E_WORK/bus.address" || fail "the private bus did not start"
export DBUS_SYSTEM_BUS_ADDRESS=$(grep '^unix:' "$E2E_WORK/bus.address" | head -n 1)
mkfifo "$E2E_WORK/logind.in"
timeout -k 30 300 "$FAKE_LOGIND" <"$E2E_WORK/logind.in" >"$E2E_WORK/logind.log" 2>&1 &
E2E_PIDS+=("$!")
exec 4>"$E2E_WORK/logind.in"
wait_for 10 has_line "$E2E_WORK/logind.log" ready || fail "the fake logind did not start"

start_server
mkdir -p "$E2E_WORK/config"
# Run in a subshell, which it replaces: the id is the helper's time limit, which passes a
# signal on and ends with the helper's status.
run_helper() {
  exec env ZEZUDAZUDO_HELPER_HOME="$E2E_WORK/mac" ZEZUDAZUDO_SIGNALING_URL="$SERVER_URL" \
    ZEZUDAZUDO_WRITE_INVITATION= ZEZUDAZUDO_TARGET_PORT=1 XDG_CONFIG_HOME="$E2E_WORK/config" \
    LANGUAGE=en LC_ALL=C.UTF-8 timeout -k 30 300 "$HELPER" "$@"
}
start_helper() {
  rm -f "$E2E_WORK/mac/invitation.txt"
  (run_helper) >>"$E2E_WORK/helper.log" 2>&1 &
  HELPER_PID=$!
  E2E_PIDS+=("$HELPER_PID")
  wait_for 30 test -s "$E2E_WORK/mac/invitation.txt" || fail "the helper did not come online"
}
visible() { window_named "$1"; }
shown() { [ -n "$(visible "$1")" ]; }
hidden() { [ -z "$(visible "$1")" ]; }
# press KEYS TITLE: the keys in that window, focused first as a click would.
press() {
  local window
  window=$(visible "$2")
  [ -n "$window" ] || fail "no window \"$2\" to press $1 in"
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers "$1"
}
ended_with() {
  local status=0
  wait_for 10 eval '! kill -0 "$HELPER_PID" 2>/dev/null' || fail "$1 did not end the helper"
  wait "$HELPER_PID" || status=$?
  [ "$status" = 0 ] || fail "$1 ended the helper with status $status"
}

start_helper
wait_for 20 shown "Zezudazudo Helper" || fail "the main window did not open"
pair_phone
start_controller waiting connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --approval-timeout 70
wait_for 30 shown "Connection Request" || fail "no request window"

# Ctrl+Q in the main window, then in the request window: only the main window goes.
press ctrl+q "Zezudazudo Helper"
wait_for 10 hidden "Zezudazudo Helper" || fail "Ctrl+Q left the main window open"
press ctrl+q "Connection Request"
sleep 1
kill -0 "$HELPER_PID" 2>/dev/null || fail "Ctrl+Q ended the helper"
shown "Connection Request" || fail "Ctrl+Q closed the request window"
kill -0 "$CONTROLLER_PID" 2>/dev/null || fail "the request did not stay waiting"
! has_line "$E2E_WORK/waiting.log" "declined" || fail "Ctrl+Q declined the request"

# A later launch brings the main window back and ends at once.
(run_helper) >"$E2E_WORK/second.log" 2>&1 || fail "a second launch did not end with status 0"
wait_for 10 shown "Zezudazudo Helper" || fail "a second launch did not show the main window"

# After logind's power-off announcement a plain Ctrl+Q ends the helper.
echo true >&4
wait_for 10 has_line "$E2E_WORK/logind.log" "sent true" || fail "the fake logind sent nothing"
sleep 1
press ctrl+q "Zezudazudo Helper"
ended_with "Ctrl+Q after the power-off announcement"
stop "$CONTROLLER_PID"

# A logout through the session manager while a request waits.
mkfifo "$E2E_WORK/session.in"
timeout -k 30 300 "$FAKE_SESSION_MANAGER" <"$E2E_WORK/session.in" >"$E2E_WORK/session.log" 2>&1 &
E2E_PIDS+=("$!")
exec 5>"$E2E_WORK/session.in"
wait_for 10 has_line "$E2E_WORK/session.log" "SESSION_MANAGER=" || fail "the session manager did not start"
export SESSION_MANAGER=$(sed -n 's/^SESSION_MANAGER=//p' "$E2E_WORK/session.log") ICEAUTHORITY=$E2E_WORK/no-iceauthority
start_helper
wait_for 10 has_line "$E2E_WORK/session.log" registered || fail "the helper did not join the session"
start_controller logout connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --approval-timeout 70
wait_for 30 shown "Connection Request" || fail "no request window before the logout"
echo logout >&5
ended_with "the session manager's logout"
has_line "$E2E_WORK/session.log" "save-yourself-done 1" || fail "the helper cancelled the logout"
has_line "$E2E_WORK/session.log" "property RestartStyleHint 3" || fail "the helper did not ask not to be restarted"
sleep 2
! has_line "$E2E_WORK/logout.log" "declined" || fail "the logout declined the waiting request"
stop "$CONTROLLER_PID"
unset SESSION_MANAGER

# Quit on close, as the option writes it: closing the main window through the window
# manager ends the helper, and so does Ctrl+Q.
printf '[General]\nquitOnClose=true\n' >"$E2E_WORK/config/app.zezudazudo.Helper.conf"
start_helper
wait_for 20 shown "Zezudazudo Helper" || fail "the main window did not open again"
press alt+F4 "Zezudazudo Helper"
ended_with "closing the main window with quit-on-close on"
start_helper
wait_for 20 shown "Zezudazudo Helper" || fail "the main window did not open a third time"
press ctrl+q "Zezudazudo Helper"
ended_with "Ctrl+Q with quit-on-close on"

# The tray menu's quit, with the option off: a click on the icon opens the menu, whose
# second row from the bottom is the quit (the last is the version line).
printf '[General]\nquitOnClose=false\n' >"$E2E_WORK/config/app.zezudazudo.Helper.conf"
start_helper
wait_for 20 shown "Zezudazudo Helper" || fail "the main window did not open a fourth time"
# The tray is 120x28 at the top right of the 1280-wide screen; one icon docks at its right
# end, as a small window of the helper's inside it.
icon_docked() {
  xwininfo -root -tree 2>/dev/null |
    sed -nE 's/.*"zezudazudo-helper": \(.*\) +([0-9]+)x([0-9]+)\+.*/\1 \2/p' | awk '$1 <= 40 && $2 <= 40 { found = 1 } END { exit !found }'
}
wait_for 20 icon_docked || fail "no tray icon"
sleep 0.5
xdotool mousemove 1268 14 click 1
# The menu is a popup of the helper's own, taller than the icon: "X Y WIDTH HEIGHT".
menu_geometry() {
  xwininfo -root -children 2>/dev/null |
    sed -nE 's/.*"zezudazudo-helper": \(.*\) +([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+) .*/\3 \4 \1 \2/p' |
    awk '$4 > 100 { print; found = 1; exit } END { exit !found }'
}
wait_for 10 menu_geometry >/dev/null || fail "the tray menu did not open"
read -r X Y WIDTH HEIGHT < <(menu_geometry)
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 31))
sleep 0.3
xdotool click 1
ended_with "the tray menu's quit"
say "helper quit: passed"
