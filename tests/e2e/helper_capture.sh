#!/usr/bin/env bash
# The real helper serves "capture" with the screen server on an Xvfb display: a controller
# pairs from "invitation.txt", connects with the service "capture" and views the display
# through the system's own RFB client. Its last picture, once the still screen's
# refinements came, is compared with an xwd dump of the display; the store lists the
# controller and its last connection, and the session ends without a failure logged. Of
# four sessions of the device at once, the fourth is refused with the reason. A controller
# that goes on asking every 50 ms but never reads, once an xterm of changing text gives the
# server pictures to send, is ended after the stall time-out with "The client stopped
# reading", and the place it held serves a view again beside the two still held.
# (The helper's windows live on the same display, so like every X client it ends with it. It
# starts as the login item does, without its main window, whose "connected for" line would
# change the screen every second.)
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"
HELPER=$ZEZ_BIN/src/helper/zezudazudo-helper
for program in Xvfb xwd xlogo xcalc xterm ffmpeg; do
  command -v "$program" >/dev/null || { say "helper capture: skipped, no $program"; exit 0; }
done

reserve_display
exec 3>"$E2E_WORK/display.number"
timeout -k 30 300 Xvfb ":$DISPLAY_NUMBER" -displayfd 3 -nolisten tcp -noreset -br -screen 0 1280x720x24 >"$E2E_WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
E2E_PIDS+=("$XVFB_PID")
exec 3>&-
wait_for 30 test -s "$E2E_WORK/display.number" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$E2E_WORK/display.number")
# Something with edges and text to show, still once they are drawn.
timeout -k 30 300 xlogo -geometry 400x400+700+200 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
timeout -k 30 300 xcalc -geometry +120+100 >/dev/null 2>&1 &
E2E_PIDS+=("$!")

start_server
mkdir -p "$E2E_WORK/config"
env ZEZUDAZUDO_HELPER_HOME="$E2E_WORK/mac" ZEZUDAZUDO_SIGNALING_URL="$SERVER_URL" \
  ZEZUDAZUDO_AUTO_ANSWER=accept ZEZUDAZUDO_WRITE_INVITATION= XDG_CONFIG_HOME="$E2E_WORK/config" \
  timeout -k 30 300 "$HELPER" --login-item >"$E2E_WORK/helper.log" 2>&1 &
HELPER_PID=$!
E2E_PIDS+=("$HELPER_PID")
wait_for 30 test -s "$E2E_WORK/mac/invitation.txt" || fail "the helper did not come online"

pair_phone
stored_devices "$E2E_WORK/mac/paired-devices.json" 1 || fail "the helper stored no paired device"
phone_id=$(sed -E -n 's/.*"deviceID":"([a-z2-7]{26})".*/\1/p' "$E2E_WORK/mac/paired-devices.json" | head -n 1)
[ ${#phone_id} = 26 ] || fail "the helper stored no paired device"

sleep 1
controller view view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/view.png" \
  || fail "viewing the display failed: $(tail -n 3 "$E2E_WORK/view.log")"
has_line "$E2E_WORK/view.log" "PICTURE 1280x720" || fail "the picture is not the display's size"
xwd -root -silent -out "$E2E_WORK/screen.xwd" || fail "xwd could not dump the display"
ffmpeg -hide_banner -nostdin -i "$E2E_WORK/screen.xwd" -i "$E2E_WORK/view.png" \
  -lavfi "[0]format=gray[screen];[1]format=gray[view];[screen][view]psnr" -f null - \
  >"$E2E_WORK/psnr.log" 2>&1 || fail "ffmpeg could not compare the pictures"
psnr=$(sed -E -n 's/.*PSNR y:([0-9.]+|inf).*/\1/p' "$E2E_WORK/psnr.log" | tail -n 1)
[ -n "$psnr" ] || fail "no PSNR in ffmpeg's output"
say "luma PSNR $psnr dB"
[ "$psnr" = inf ] || awk -v p="$psnr" 'BEGIN { exit !(p >= 35) }' || fail "the picture's luma PSNR is $psnr dB, below 35"

wait_for 10 grep -q "\"lastConnected\":{\"$phone_id\":" "$E2E_WORK/mac/device-settings.json" \
  || fail "no last connection recorded"
! has_line "$E2E_WORK/helper.log" "Zezudazudo Helper: the screen service ended: " \
  || fail "the screen service failed: $(grep -F 'the screen service ended' "$E2E_WORK/helper.log")"

# A device has three high-performance sessions at once: a fourth is refused, and the
# controller reads why in the server's handshake.
# The third ends on its own, in order, soon after the fourth was refused.
held=()
for n in 1 2 3; do
  hold=140
  [ "$n" = 3 ] && hold=15
  start_controller "held$n" view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/held$n.png" \
    --hold "$hold"
  held+=("$CONTROLLER_PID")
  wait_for 60 has_line "$E2E_WORK/held$n.log" "FIRST PICTURE" || fail "the held session $n showed no picture"
done
! controller fourth view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/fourth.png" \
  || fail "a fourth session of the device was served"
has_line "$E2E_WORK/fourth.log" "This computer serves at most 3 high-performance sessions of one device at once" \
  || fail "the fourth session was not told why: $(tail -n 3 "$E2E_WORK/fourth.log")"

wait "${held[2]}" || fail "the third held session failed: $(tail -n 3 "$E2E_WORK/held3.log")"
# The stall time-out, 30 s, counts once its receive window has filled, some twenty seconds
# of pictures in.
timeout -k 30 300 xterm -geometry 200x60+0+0 -e sh -c 'while :; do od -An -x -N 4096 /dev/urandom; sleep 0.05; done' \
  >/dev/null 2>&1 &
E2E_PIDS+=("$!")
start_controller unread unread --home "$E2E_WORK/phone" --signal "$SERVER_URL" --seconds 140
wait_for 60 has_line "$E2E_WORK/unread.log" "READY" || fail "the session that reads nothing was not served"
ready=$(date +%s)
wait_for 80 has_line "$E2E_WORK/helper.log" "Zezudazudo Helper: the screen service ended: The client stopped reading" ||
  fail "the session that reads nothing was not ended: $(grep -F 'the screen service ended' "$E2E_WORK/helper.log")"
say "the session that reads nothing ended $(( $(date +%s) - ready )) s after its handshake"
controller freed view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/freed.png" --timeout 5 ||
  fail "the place of the session that read nothing was not given back: $(tail -n 3 "$E2E_WORK/freed.log")"
stop "$CONTROLLER_PID"
stop "${held[0]}"
stop "${held[1]}"

kill -TERM "$HELPER_PID"
status=0
wait "$HELPER_PID" || status=$?
[ "$status" = 0 ] || fail "SIGTERM ended the helper with status $status"
say "helper capture: passed"
