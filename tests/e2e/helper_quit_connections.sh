#!/usr/bin/env bash
# Controllers see the helper's end at once: with a view in high performance mode and one
# in standard mode (bridged to x11vnc) held open, Ctrl+C in the helper's terminal (SIGINT)
# ends both views within two seconds with the tunnel's reset, not with their idle
# time-out 20 s later; so does SIGTERM, as a session's end sends it, for a view held alone.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
e2e_private_network "$@"
desktop_needs Xvfb x11vnc xlogo

start_display 800x600
background xlogo xlogo -geometry 300x300+250+150
start_server
start_vnc
HELPER_ARGUMENTS=(--login-item)

# hold NAME SERVICE: a view that stays connected for two minutes after its first picture.
hold() {
  start_controller "$1" view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --service "$2" \
    --output "$E2E_WORK/$1.png" --hold 120 --timeout 60
  wait_for 60 has_line "$E2E_WORK/$1.log" "FIRST PICTURE" || fail "$1: no picture: $(tail -n 3 "$E2E_WORK/$1.log")"
}
# quit SIGNAL NAME=PID...: sends the signal to the helper itself (its time limit would pass
# it on a moment later) and checks that each view failed with the reset within two seconds.
quit() {
  local signal=$1 view name pid
  shift
  kill "-$signal" "$(pgrep -P "$HELPER_PID")"
  local sent
  sent=$(date +%s%N)
  for view in "$@"; do
    name=${view%=*} pid=${view#*=}
    wait_for 10 has_line "$E2E_WORK/$name.log" "VIEW FAILED" || fail "$name: still connected 10 s after SIG$signal"
    local took=$(( ($(date +%s%N) - sent) / 1000000 ))
    say "$name: ended ${took} ms after SIG$signal: $(grep -F 'VIEW FAILED' "$E2E_WORK/$name.log")"
    [ "$took" -le 2000 ] || fail "$name: ended $took ms after SIG$signal"
    has_line "$E2E_WORK/$name.log" "VIEW FAILED: The tunnel closed" || fail "$name: not ended by a reset"
    wait "$pid" && fail "$name: a view that failed ended with status 0"
  done
  local status=0
  wait "$HELPER_PID" || status=$?
  [ "$status" = 0 ] || fail "SIG$signal ended the helper with status $status"
}

start_helper helper "$E2E_WORK/mac" ZEZUDAZUDO_AUTO_ANSWER=accept
pair_phone
hold fast capture
fast=$CONTROLLER_PID
hold standard screen-sharing
quit INT fast="$fast" standard="$CONTROLLER_PID"

start_helper again "$E2E_WORK/mac" ZEZUDAZUDO_AUTO_ANSWER=accept
hold alone capture
quit TERM alone="$CONTROLLER_PID"
say "helper quit connections: passed"
