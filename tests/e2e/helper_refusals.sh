#!/usr/bin/env bash
# The helper refuses what it cannot or may not serve, on an Xvfb display without XTEST:
# one helper declines every request, so a view ends with the decline after one question;
# another accepts, but has no way to inject input, so "capture" is refused with
# "needs-accessibility" before any question while standard mode, which x11vnc serves,
# still shows the display exactly.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
e2e_private_network "$@"
desktop_needs Xvfb openbox x11vnc xwd compare xlogo

start_display 1024x768 -extension XTEST
xdpyinfo | grep -qw XTEST && fail "the display has XTEST"
background openbox openbox
background xlogo xlogo -geometry 300x300+600+300
start_server
start_vnc

view() {
  local name=$1 home=$2
  shift 2
  controller "$name" view --home "$home" --signal "$SERVER_URL" --output "$E2E_WORK/$name.png" --timeout 60 "$@"
}

# As the login item starts it: no main window, whose texts follow the connections.
HELPER_ARGUMENTS=(--login-item)
start_helper declining "$E2E_WORK/declining" ZEZUDAZUDO_AUTO_ANSWER=decline
controller pair-declining pair --home "$E2E_WORK/phone-declining" --link-file "$E2E_WORK/declining/invitation.txt" \
  --name "Test Phone" || fail "pairing with the declining helper failed"
view declined "$E2E_WORK/phone-declining" --service screen-sharing && fail "a declined request connected"
has_line "$E2E_WORK/declined.log" "The computer declined the connection" || fail "no declined text"
[ "$(count_lines "$E2E_WORK/declined.log" "The computer is asking whether to accept")" = 1 ] \
  || fail "the helper did not ask exactly once"
stop "$HELPER_PID"

start_helper accepting "$E2E_WORK/accepting" ZEZUDAZUDO_AUTO_ANSWER=accept
controller pair-accepting pair --home "$E2E_WORK/phone" --link-file "$E2E_WORK/accepting/invitation.txt" \
  --name "Test Phone" || fail "pairing with the accepting helper failed"
view capture "$E2E_WORK/phone" && fail "capture connected without XTEST"
has_line "$E2E_WORK/capture.log" "The computer can't provide this service: needs-accessibility" \
  || fail "no needs-accessibility text: $(tail -n 2 "$E2E_WORK/capture.log")"
has_line "$E2E_WORK/capture.log" "The computer is asking" && fail "the helper asked although the service check failed"
# The refused capture opens the main window, even at login,, and its "connected for" line
# changes every second: iconified, it stays out of the pictures compared below.
wait_for 10 window_named "Zezudazudo Helper" >/dev/null || fail "no main window for the missing permission"
xdotool windowminimize --sync "$(window_named "Zezudazudo Helper")" || fail "the main window did not iconify"

start_controller standard view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/standard.png" \
  --service screen-sharing --linger 3 --timeout 60
wait_for 60 has_line "$E2E_WORK/standard.log" "PICTURE " || fail "standard mode failed: $(tail -n 2 "$E2E_WORK/standard.log")"
screen_dump "$E2E_WORK/screen.png"
wait "$CONTROLLER_PID" || fail "standard mode failed: $(tail -n 2 "$E2E_WORK/standard.log")"
differing=$(differing_pixels "$E2E_WORK/screen.png" "$E2E_WORK/standard.png")
[ "$differing" = 0 ] || fail "$differing pixels of the standard picture differ from the display"
kill -0 "$HELPER_PID" || fail "the helper ended"
say "helper refusals: passed"
