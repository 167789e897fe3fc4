#!/usr/bin/env bash
# The whole system on a desktop: the helper with its tray on an Xvfb display with a window
# manager, x11vnc as the display's VNC server and the signaling server on loopback.
# Controllers pair from the helper's invitation and view the display in each mode through
# the system's own RFB client, with input: in standard mode the picture is the display's
# xwd dump exactly, in high performance mode within 35 dB of luma PSNR once the still
# screen's refinements came; the pointer, the keys and the clipboard arrive in both.
# Then a session outlives an outage of the signaling server, two controllers view at once,
# one in each mode, and a controller that vanishes is noticed through the idle time-out,
# after which the helper's tray icon shows no connection again. The helper starts as the
# login item does, without its main window, so that nothing on the screen counts time.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
e2e_private_network "$@"
desktop_needs Xvfb openbox trayer x11vnc xwd xdotool xinput xclip xmodmap compare ffmpeg xlogo xcalc

start_display 1280x720
start_desktop
# Still things with edges and text, clear of where the main window goes.
background xlogo xlogo -geometry 300x300+60+360
background xcalc xcalc -geometry +60+40
# Raw key events reach the root whichever window has the focus.
background keys stdbuf -oL xinput test-xi2 --root

start_server
start_vnc
HELPER_ARGUMENTS=(--login-item)
start_helper helper "$E2E_WORK/mac" ZEZUDAZUDO_AUTO_ANSWER=accept
pair_phone
sleep 1
tray_picture "$E2E_WORK/tray-idle.png" || fail "xwd could not dump the tray"

keycode_of() { xmodmap -pke | awk -v key="$1" '$4 == key { print $2; exit }'; }
# key_arrived KEY: a press of the key's code came since the log was cleared.
key_arrived() {
  local code
  code=$(keycode_of "$1")
  grep -A 3 -F "(RawKeyPress)" "$E2E_WORK/keys.log" | grep -qE "detail: $code\$"
}

clipboard_holds() { [ "$(timeout -k 30 2 xclip -o -selection clipboard 2>/dev/null || true)" = "$1" ]; }

# check_view NAME MODE X Y KEY CLIPBOARD: the view's picture against a dump of the display
# made while the connection still shows, and its input on the display.
check_view() {
  local name=$1 mode=$2 x=${3:-} y=${4:-} key=${5:-} clipboard=${6:-}
  wait_for 90 has_line "$E2E_WORK/$name.log" "PICTURE " || fail "$name: no picture: $(tail -n 3 "$E2E_WORK/$name.log")"
  has_line "$E2E_WORK/$name.log" "PICTURE 1280x720" || fail "$name: the picture is not the display's size"
  screen_dump "$E2E_WORK/$name-screen.png"
  # Read while the connection still shows; on a busy machine the text may come a moment
  # after the picture.
  local held
  [ "$mode" = standard ] || [ -z "$clipboard" ] || wait_for 3 clipboard_holds "$clipboard" || true
  held=$(timeout -k 30 5 xclip -o -selection clipboard 2>/dev/null || true)
  if [ "$mode" = standard ]; then
    local differing
    differing=$(differing_pixels "$E2E_WORK/$name-screen.png" "$E2E_WORK/$name.png")
    [ "$differing" = 0 ] || fail "$name: $differing pixels differ from the display"
  else
    local psnr
    psnr=$(luma_psnr "$E2E_WORK/$name-screen.png" "$E2E_WORK/$name.png")
    [ -n "$psnr" ] || fail "$name: no PSNR in ffmpeg's output"
    say "$name: luma PSNR $psnr dB"
    [ "$psnr" = inf ] || awk -v p="$psnr" 'BEGIN { exit !(p >= 35) }' || fail "$name: luma PSNR $psnr dB, below 35"
  fi
  [ -z "$x" ] && return 0
  local location
  location=$(xdotool getmouselocation | cut -d' ' -f1-2)
  [ "$location" = "x:$x y:$y" ] || fail "$name: the pointer is at $location, not at $x,$y"
  wait_for 5 key_arrived "$key" || fail "$name: the key \"$key\" did not arrive"
  # x11vnc takes the clipboard text (its statistics count it) but on Xvfb it does not offer
  # it as a selection; the screen server does.
  [ "$mode" = standard ] || [ "$held" = "$clipboard" ] || fail "$name: the clipboard holds \"$held\", not \"$clipboard\""
}

# view NAME HOME MODE [X Y KEY CLIPBOARD] [-- OPTIONS...]: a view, with input when given,
# that stays connected for 4 s after its picture, in the background; sets VIEW_PID.
view() {
  local name=$1 home=$2 mode=$3
  shift 3
  local input=()
  if [ $# -ge 4 ] && [ "$1" != -- ]; then
    input=(--pointer "$1,$2" --type "$3" --clipboard "$4")
    shift 4
  fi
  [ "${1:-}" != -- ] || shift
  local service=capture
  [ "$mode" = standard ] && service=screen-sharing
  start_controller "$name" view --home "$home" --signal "$SERVER_URL" --service "$service" \
    --output "$E2E_WORK/$name.png" --linger 4 --timeout 90 ${input[@]+"${input[@]}"} "$@"
  VIEW_PID=$CONTROLLER_PID
}
finish_view() { wait "$VIEW_PID" || fail "$1: $(tail -n 3 "$E2E_WORK/$1.log")"; }

# Each mode alone.
: >"$E2E_WORK/keys.log"
view standard "$E2E_WORK/phone" standard 200 150 7 "standard clipboard"
check_view standard standard 200 150 7 "standard clipboard"
finish_view standard
wait_for 10 grep -qE "ClientCutText +: +1 " "$E2E_WORK/x11vnc.log" || fail "standard: x11vnc received no clipboard text"
: >"$E2E_WORK/keys.log"
view fast "$E2E_WORK/phone" high-performance 640 360 8 "高性能模式 clipboard"
check_view fast high-performance 640 360 8 "高性能模式 clipboard"
finish_view fast

# The signaling server goes away during a session and comes back: the session carries on
# and its input still arrives; the helper logs in again and makes a new invitation.
: >"$E2E_WORK/keys.log"
rm -f "$E2E_WORK/mac/invitation.txt"
view outage "$E2E_WORK/phone" high-performance 300 500 9 "after the outage" -- --hold 12
wait_for 30 has_line "$E2E_WORK/outage.log" "FIRST PICTURE" || fail "the session did not start"
stop "$SERVER_PID"
wait_for 10 has_line "$E2E_WORK/helper.log" "Signaling closed: " || fail "the helper did not notice the outage"
sleep 2
start_server "$SERVER_PORT" "$SERVER_UDP_PORT"
kill -0 "$VIEW_PID" 2>/dev/null || fail "the session ended before the server came back"
check_view outage high-performance 300 500 9 "after the outage"
finish_view outage
wait_for 30 test -s "$E2E_WORK/mac/invitation.txt" || fail "the helper did not come online again"

# A second controller pairs with the fresh invitation; then both view at once, one in each
# mode.
controller pair-tablet pair --home "$E2E_WORK/tablet" --link-file "$E2E_WORK/mac/invitation.txt" --name "Test Tablet" \
  || fail "the second pairing failed"
stored_devices "$E2E_WORK/mac/paired-devices.json" 2 || fail "the helper does not list both devices"
view both-standard "$E2E_WORK/phone" standard -- --hold 3
standard_pid=$VIEW_PID
view both-fast "$E2E_WORK/tablet" high-performance -- --hold 3
fast_pid=$VIEW_PID
wait_for 60 has_line "$E2E_WORK/both-standard.log" "FIRST PICTURE" || fail "the standard view of two did not start"
wait_for 60 has_line "$E2E_WORK/both-fast.log" "FIRST PICTURE" || fail "the fast view of two did not start"
tray_picture "$E2E_WORK/tray-two.png" || fail "xwd could not dump the tray"
[ "$(differing_pixels "$E2E_WORK/tray-idle.png" "$E2E_WORK/tray-two.png")" != 0 ] \
  || fail "the tray icon does not show the connections"
wait_for 60 has_line "$E2E_WORK/both-standard.log" "PICTURE " || fail "the standard view of two wrote no picture"
wait_for 60 has_line "$E2E_WORK/both-fast.log" "PICTURE " || fail "the fast view of two wrote no picture"
check_view both-standard standard
check_view both-fast high-performance
VIEW_PID=$standard_pid finish_view both-standard
VIEW_PID=$fast_pid finish_view both-fast

# A controller vanishes mid-session: nothing tells the helper, whose session ends at the
# tunnel's idle time-out; the tray icon then shows no connection again.
sleep 8  # the two sessions' orderly ends
tray_picture "$E2E_WORK/tray-before.png" || fail "xwd could not dump the tray"
[ "$(differing_pixels "$E2E_WORK/tray-idle.png" "$E2E_WORK/tray-before.png")" = 0 ] \
  || fail "the tray icon still shows a connection after the orderly ends"
start_controller vanish view --home "$E2E_WORK/tablet" --signal "$SERVER_URL" --output "$E2E_WORK/vanish.png" \
  --hold 120 --timeout 150
wait_for 30 has_line "$E2E_WORK/vanish.log" "FIRST PICTURE" || fail "the vanishing view did not start"
tray_picture "$E2E_WORK/tray-live.png" || fail "xwd could not dump the tray"
[ "$(differing_pixels "$E2E_WORK/tray-idle.png" "$E2E_WORK/tray-live.png")" != 0 ] \
  || fail "the tray icon does not show the connection"
# The program itself, not its time limit, which would stay to wait for it.
kill -KILL "$(pgrep -P "$CONTROLLER_PID")"
vanished=$(date +%s)
tray_idle() {
  tray_picture "$E2E_WORK/tray-after.png" && [ "$(differing_pixels "$E2E_WORK/tray-idle.png" "$E2E_WORK/tray-after.png")" = 0 ]
}
wait_for 60 tray_idle || fail "the tray icon still shows a connection a minute after the controller vanished"
took=$(( $(date +%s) - vanished ))
say "the vanished controller's connection left the helper after $took s"
[ "$took" -ge 15 ] || fail "the connection left after $took s, before the idle time-out"

kill -0 "$HELPER_PID" || fail "the helper ended"
say "helper desktop: passed"
