#!/usr/bin/env bash
# The helper program's windows and tray driven from outside as a person would, on Xvfb with
# openbox and trayer: started 20 s before the tray host, as at a login whose panel comes up
# late, the helper's icon docks within a second of the tray host starting; a click on the
# tray icon opens its panel, whose entries open the main
# window and the pairing window; the pairing window's copy button puts the 9 digits of the
# code on the X clipboard; a connection request is accepted by Return and declined by
# Escape and by closing its window, each answered once as the controller sees it; a
# device's Remove asks first, Escape keeps the device and the confirmed removal forgets it.
# The main window opens centred the first time; moved and resized, closed, and the helper
# quit and started again, it opens at the frame it had.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
e2e_private_network "$@"
desktop_needs Xvfb openbox trayer xdotool xclip xwininfo import convert

start_display 1280x800
start_window_manager
start_server
# As at login: no window until the user asks for one.
HELPER_ARGUMENTS=(--login-item)
helper_started=$(date +%s%N)
start_helper helper "$E2E_WORK/mac" LANGUAGE=en LC_ALL=C.UTF-8 ZEZUDAZUDO_TARGET_PORT=1
pair_phone

# The tray host 20 s after the helper, and the icon docked within a second of it.
left_ms=$(( 20000 - ($(date +%s%N) - helper_started) / 1000000 ))
[ "$left_ms" -le 0 ] || sleep "$(( left_ms / 1000 )).$(printf %03d $(( left_ms % 1000 )))"
! tray_icon_docked || fail "an icon docked with no tray host running"
tray_started=$(date +%s%N)
start_tray
wait_for 10 tray_icon_docked || fail "no tray icon"
docked_ms=$(( ($(date +%s%N) - tray_started) / 1000000 ))
say "the icon docked ${docked_ms} ms after the tray host started"
[ "$docked_ms" -le 1000 ] || fail "the icon docked ${docked_ms} ms after the tray host started, not within 1 s"

shown() { window_named "$1" >/dev/null; }
# press KEYS TITLE: the keys in that window, focused first as a click would.
press() {
  local window
  window=$(window_named "$2") || fail "no window \"$2\" to press $1 in"
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || xdotool windowfocus --sync "$window"
  sleep 0.3
  xdotool key --clearmodifiers "$1"
}

# The panel, opened by a click on the icon; its entries chosen with the keys, which know
# where each row is whatever the fonts: Up from the bottom passes the version line, the
# quit entry, then the pairing entry and the main window's.
open_panel() {
  xdotool mousemove "$(( $(display_width) - 12 ))" 14 click 1
  wait_for 10 tray_panel_geometry >/dev/null || fail "a click on the tray icon opened no panel"
  # The panel takes the keyboard a moment after it is mapped; a slow machine needs longer.
  sleep 1
}
# frame_of TITLE: "X Y WIDTH HEIGHT" of that window's content on the screen.
frame_of() {
  local window
  window=$(window_named "$1") || { say "no window \"$1\"" >&2; return 1; }
  xwininfo -id "$window" |
    awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } /Width:/ { w = $2 } /Height:/ { h = $2 }
         END { print x, y, w, h }'
}
# centred X Y WIDTH HEIGHT: the content centred across the screen, and down it but for the
# title bar above it.
centred() {
  local left=$(( ($(display_width) - $3) / 2 )) top=$(( ($(display_height) - $4) / 2 ))
  [ "$1" -ge $(( left - 2 )) ] && [ "$1" -le $(( left + 2 )) ] && [ "$2" -ge "$top" ] && [ "$2" -le $(( top + 40 )) ]
}
open_main() {
  open_panel
  xdotool key Up Up Up Up Return
  wait_for 10 shown "Zezudazudo Helper" || fail "the panel's first entry did not open the main window"
  sleep 0.5
}
open_main
centred $(frame_of "Zezudazudo Helper") || fail "the main window opened at $(frame_of "Zezudazudo Helper"), not centred"
press alt+F4 "Zezudazudo Helper"
wait_for 10 eval '! shown "Zezudazudo Helper"' || fail "the main window did not close"
open_panel
xdotool key Up Up Up Return
wait_for 10 shown "Pair a Device" || fail "the panel's pairing entry did not open the pairing window"

# The code's copy button comes first in the window's focus order.
wait_for 20 test -s "$E2E_WORK/mac/code.txt" || fail "the helper wrote no pairing code"
digits=$(tr -dc 0-9 <"$E2E_WORK/mac/code.txt")
[ "${#digits}" = 9 ] || fail "the pairing code \"$(cat "$E2E_WORK/mac/code.txt")\" has not 9 digits"
press space "Pair a Device"
clipboard() { [ "$(timeout -k 30 5 xclip -o -selection clipboard 2>/dev/null)" = "$digits" ]; }
wait_for 5 clipboard || fail "the clipboard holds \"$(timeout -k 30 5 xclip -o -selection clipboard 2>&1)\", not $digits"
press alt+F4 "Pair a Device"

# ask NAME KEYS: a connection request answered with the keys in its window; the controller's
# log is NAME.log.
ask() {
  start_controller "$1" connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --approval-timeout 70 --timeout 60
  wait_for 30 shown "Connection Request" || fail "$1: no request window"
  press "$2" "Connection Request"
  wait_for 10 eval '! shown "Connection Request"' || fail "$1: the request window stayed"
}
ask accepted Return
wait_for 30 has_line "$E2E_WORK/accepted.log" "The computer accepted" || fail "Return did not accept"
stop "$CONTROLLER_PID"
for way in Escape alt+F4; do
  ask "declined-$way" "$way"
  wait "$CONTROLLER_PID" && fail "$way: the request connected"
  has_line "$E2E_WORK/declined-$way.log" "The computer declined the connection" || fail "$way did not decline"
  ! has_line "$E2E_WORK/declined-$way.log" "The computer accepted" || fail "$way accepted"
done
[ "$(count_lines "$E2E_WORK/accepted.log" "The computer accepted")" = 1 ] || fail "the accepted request was answered twice"

# Remove asks first. Both Remove buttons, the device's and the confirmation's, are the only
# red text of their windows, where the click goes.
# click_red TITLE: a click on the middle of the red text in that window.
click_red() {
  local window x y width height left top
  window=$(window_named "$1") || fail "no window \"$1\" to click in"
  import -window "$window" "$E2E_WORK/red.png" || fail "import could not take the window \"$1\""
  read -r width height x y < <(convert "$E2E_WORK/red.png" -fill black +opaque "#d93b3b" -fill white -opaque "#d93b3b" \
    -trim info: | sed -nE 's/.* ([0-9]+)x([0-9]+) [0-9]+x[0-9]+\+([0-9]+)\+([0-9]+) .*/\1 \2 \3 \4/p')
  [ "${width:-0}" -gt 10 ] || fail "no red text in \"$1\""
  left=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ { print $4 }')
  top=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ { print $4 }')
  xdotool mousemove $((left + x + width / 2)) $((top + y + height / 2))
  sleep 0.3
  xdotool click 1
}
devices() { grep -o '"deviceID"' "$E2E_WORK/mac/paired-devices.json" | wc -l; }
stored_devices "$E2E_WORK/mac/paired-devices.json" 1 || fail "the helper does not list the paired device"
open_main
click_red "Zezudazudo Helper"
wait_for 10 shown "Remove Test Phone?" || fail "Remove asked nothing"
press Escape "Remove Test Phone?"
wait_for 10 eval '! shown "Remove Test Phone?"' || fail "Escape left the confirmation open"
sleep 1
[ "$(devices)" = 1 ] || fail "cancelling the removal forgot the device"
click_red "Zezudazudo Helper"
wait_for 10 shown "Remove Test Phone?" || fail "Remove asked nothing the second time"
sleep 0.3
click_red "Remove Test Phone?"
wait_for 10 eval '[ "$(devices)" = 0 ]' || fail "the confirmed removal kept the device"
wait_for 10 eval '! shown "Remove Test Phone?"' || fail "the confirmation stayed"
kill -0 "$HELPER_PID" || fail "the helper ended"

# The main window moved and resized, closed, the helper quit and started again: the frame
# it had. The user defaults hold it by the autosave name.
main=$(window_named "Zezudazudo Helper")
xdotool windowmove "$main" 100 50 windowsize "$main" 700 680
settings=$E2E_WORK/config-helper/app.zezudazudo.Helper.conf
wait_for 10 grep -q "^ZezudazudoHelperMain=[0-9-]* [0-9-]* 700 680$" "$settings" ||
  fail "the moved frame was not saved: $(cat "$settings")"
moved=$(frame_of "Zezudazudo Helper")
press alt+F4 "Zezudazudo Helper"
wait_for 10 eval '! shown "Zezudazudo Helper"' || fail "the main window did not close"
stop "$HELPER_PID"
start_helper helper "$E2E_WORK/mac" LANGUAGE=en LC_ALL=C.UTF-8 ZEZUDAZUDO_TARGET_PORT=1
wait_for 10 tray_icon_docked || fail "no tray icon after the start again"
open_main
[ "$(frame_of "Zezudazudo Helper")" = "$moved" ] ||
  fail "the main window opened at $(frame_of "Zezudazudo Helper") after the start again, not at $moved"
say "helper windows: passed"
