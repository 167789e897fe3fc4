#!/usr/bin/env bash
# The helper in Chinese asks its user about a connection in its request window. A device
# that offers again and again has one window, the newest offer's. A view accepted by hand
# late, of a screen that never stays still, still gives a picture. An offer that nobody
# answers: the window comes with its Chinese title, on every workspace and above the other
# windows, offering neither minimising nor resizing, and it stays in view when the user
# switches workspace; it declines by itself after 57 s, before the host's own 60 s, and the
# controller shows the decline. A key held down as a request comes answers nothing, nor do
# the spaces typed in another program as it comes after one was answered by Tab and Space,
# and a request window over the main window shows on the display as it draws itself.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
e2e_private_network "$@"
desktop_needs Xvfb openbox trayer xdotool xwd xterm

start_display 1280x720
start_desktop
start_server
start_helper helper "$E2E_WORK/mac" LANGUAGE=zh_CN:zh LANG=zh_CN.UTF-8 LC_ALL=
wait_for 20 window_named "Zezudazudo 助手" >/dev/null || fail "no main window with the Chinese title"
pair_phone

# press KEY: the key in the request window, as its user would press it.
press() {
  local window
  window=$(window_named "连接请求") || fail "no request window to press $1 in"
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers "$1"
}

# The paired device offers 150 times in 8 s: the desktop shows one request window at a time,
# the newest offer's; each offer it replaced is declined at once, and closing the window
# (the window manager's close, as its user would) declines the last.
start_controller flood offers --home "$E2E_WORK/phone" --signal "$SERVER_URL" --count 150 --within 8 --wait 60
most=0
replaced_declined() {
  local shown
  shown=$(windows_named "连接请求" | wc -l)
  [ "$shown" -le "$most" ] || most=$shown
  has_line "$E2E_WORK/flood.log" "SENT 150" && [ "$(count_lines "$E2E_WORK/flood.log" "refused declined")" -ge 149 ]
}
wait_for 60 replaced_declined || fail "the replaced offers were not declined"
# The helper's own windows as the display holds them, a line each: id, title and map state.
helper_windows() {
  local id
  for id in $(xdotool search --class zezudazudo-helper 2>/dev/null); do
    say "$id \"$(xdotool getwindowname "$id" 2>/dev/null)\" $(xwininfo -id "$id" 2>/dev/null | awk '/Map State/ { print $3 }')"
  done
}
wait_for 10 window_named "连接请求" >/dev/null ||
  fail "no request window for the newest offer; the helper's windows: $(helper_windows | tr '\n' ';')"
shown=$(windows_named "连接请求" | wc -l)
[ "$shown" -le "$most" ] || most=$shown
[ "$shown" = 1 ] && [ "$most" -le 1 ] || fail "$shown request windows at the end, $most at once during the offers"
press alt+F4
wait "$CONTROLLER_PID" || fail "the offers' controller failed"
has_line "$E2E_WORK/flood.log" "OFFERS 150 answered 0 refused 150 unanswered 0" || fail "not every offer was declined"
has_line "$E2E_WORK/flood.log" "REPLY 150 refused declined" || fail "closing the window did not decline the newest offer"
no_request_window() { [ "$(windows_named "连接请求" | wc -l)" = 0 ]; }
wait_for 10 no_request_window || fail "the request window stayed after it was closed"
say "150 offers of one device: at most $most request window at a time, every offer declined"

# Accepted by hand after longer than the view's own time-out, with the main window's
# "connected for" line changing the screen every second: the time-out counts from the
# connection, and a screen that never stays still still gives its newest picture. Return is
# held down as the request comes, as by someone typing Enter in another program, and the
# server repeats it all along: neither answers; the press after its release does.
background typing xterm -title typing -geometry 40x4+0+560 -e cat
typing=$LAST_PID
wait_for 10 window_named typing >/dev/null || fail "no terminal to type in"
xdotool windowactivate --sync "$(window_named typing)" >/dev/null 2>&1
xset r on
xdotool keydown Return
start_controller accepted view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/accepted.png" \
  --timeout 3
asked_or_answered() { window_named "连接请求" >/dev/null || has_line "$E2E_WORK/accepted.log" "Connected"; }
wait_for 30 asked_or_answered || fail "no request window for the view"
has_line "$E2E_WORK/accepted.log" "Connected" && fail "Return held down since before the request answered it"
request=$(window_named "连接请求")
wait_for 5 eval '[ "$(xdotool getactivewindow)" = "$request" ]' || fail "the request window did not take the keyboard"
sleep 4
window_named "连接请求" >/dev/null && ! has_line "$E2E_WORK/accepted.log" "Connected" ||
  fail "Return held down since before the request answered it"
# The window lies over the main window, as both open centred, and the display shows what it
# draws. The countdown changes it once a second: the two dumps are taken again until no
# tick came between them.
read -r x y width height < <(window_geometry "$request")
read -r main_x main_y main_width main_height < <(window_geometry "$(window_named "Zezudazudo 助手")")
[ "$x" -ge "$main_x" ] && [ "$y" -ge "$main_y" ] && [ $((x + width)) -le $((main_x + main_width)) ] &&
  [ $((y + height)) -le $((main_y + main_height)) ] || fail "the request window is not over the main window"
shows_as_drawn() {
  xwd -id "$request" -silent -out "$E2E_WORK/request.xwd" && xwd -root -silent -out "$E2E_WORK/screen.xwd" &&
    convert "xwd:$E2E_WORK/request.xwd" "$E2E_WORK/drawn.png" &&
    convert "xwd:$E2E_WORK/screen.xwd" -crop "${width}x${height}+$x+$y" +repage "$E2E_WORK/shown.png" &&
    [ "$(differing_pixels "$E2E_WORK/drawn.png" "$E2E_WORK/shown.png")" = 0 ]
}
wait_for 5 shows_as_drawn ||
  fail "the display shows $(differing_pixels "$E2E_WORK/drawn.png" "$E2E_WORK/shown.png") pixels of the request window unlike its drawing"
xdotool keyup Return
press Return
wait "$CONTROLLER_PID" || fail "the view accepted by hand failed: $(tail -n 2 "$E2E_WORK/accepted.log")"
has_line "$E2E_WORK/accepted.log" "NOT STILL" || fail "the moving screen was not reported"
[ -s "$E2E_WORK/accepted.png" ] || fail "no picture of the moving screen"
wait_for 10 no_request_window || fail "the request window stayed after it was accepted"

# Answered from the keyboard as its user would without Return: back along the controls to
# Accept and Space, which leaves Accept with the keyboard focus.
start_controller tabbed view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/tabbed.png" --timeout 3
wait_for 30 window_named "连接请求" >/dev/null || fail "no request window for the view answered from the keyboard"
press shift+Tab
xdotool key space
wait "$CONTROLLER_PID" || fail "Accept and Space did not accept: $(tail -n 2 "$E2E_WORK/tabbed.log")"
wait_for 10 no_request_window || fail "the request window stayed after Accept and Space"

# The next request comes while its user types words into the terminal: the spaces that
# reach the request window answer nothing. Timed from the controller's line of the question
# to its line of the decline, both read the same way: neither the window's coming on a busy
# display nor a sanitizer build's slow exit is part of it.
xdotool windowactivate --sync "$(window_named typing)" >/dev/null 2>&1
start_controller asked view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/asked.png" --timeout 120
wait_for 30 has_line "$E2E_WORK/asked.log" "The computer is asking whether to accept" ||
  fail "the controller was not told of the question"
asked=$(date +%s%N)
for word in $(seq 12); do xdotool type --delay 40 "word "; done
stop "$typing"
window_named "连接请求" >/dev/null && ! has_line "$E2E_WORK/asked.log" "Connected" ||
  fail "the spaces typed as the request came answered it"
wait_for 30 window_named "连接请求" >/dev/null || fail "no request window with the Chinese title"
request=$(window_named "连接请求")
xwd -id "$request" -silent -out "$E2E_WORK/request.xwd" || true
# (Openbox keeps no sticky state of its own: a window on every workspace is one whose
# workspace is 0xFFFFFFFF.)
xprop -id "$request" _NET_WM_DESKTOP | grep -q '= 4294967295$' ||
  fail "the request window is not on every workspace: $(xprop -id "$request" _NET_WM_DESKTOP)"
xprop -id "$request" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE || fail "the request window is not above the others"
actions=$(xprop -id "$request" _NET_WM_ALLOWED_ACTIONS)
for action in MINIMIZE MAXIMIZE RESIZE FULLSCREEN; do
  case "$actions" in *"_NET_WM_ACTION_$action"*) fail "the request window offers $action: $actions" ;; esac
done
case "$actions" in *_NET_WM_ACTION_CLOSE*) ;; *) fail "the request window cannot be closed: $actions" ;; esac
xdotool set_desktop 1
wait_for 5 eval '[ "$(xdotool get_desktop)" = 1 ]' || fail "the workspace did not change"
# The windows of the workspace left go at the switch, which ends before openbox announces it.
xwininfo -id "$request" | grep -q IsViewable || fail "the request window left with the workspace"
xdotool set_desktop 0
wait_for 90 has_line "$E2E_WORK/asked.log" "The computer declined the connection" || fail "no declined text"
elapsed=$(( ($(date +%s%N) - asked) / 1000000 ))
wait "$CONTROLLER_PID" && fail "an unanswered request connected"
# The window's 57 s, not the host's 60 s.
[ "$elapsed" -ge 55000 ] && [ "$elapsed" -le 58500 ] || fail "declined $elapsed ms after the question, not about 57 s"
window_named "连接请求" >/dev/null && fail "the request window stayed"
kill -0 "$HELPER_PID" || fail "the helper ended"
say "request window unanswered: declined $elapsed ms after the question: passed"
