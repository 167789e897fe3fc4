#!/usr/bin/env bash
# The real helper serves "capture" with the screen server on an Xvfb display: a controller
# pairs from "invitation.txt", connects with the service "capture" and views the display
# through the system's own RFB client. Its last picture, once the still screen's
# refinements came, is compared with an xwd dump of the display; the store lists the
# controller and its last connection, and the session ends without a failure logged. Of
# four sessions of the device at once, the fourth is refused with the reason.
# (The helper's windows live on the same display, so like every X client it ends with it. It
# starts as the login item does, without its main window, whose "connected for" line would
# change the screen every second.)
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"
HELPER=$ZEZ_BIN/src/helper/zezudazudo-helper
for program in Xvfb xwd xlogo xcalc ffmpeg; do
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
held=()
for n in 1 2 3; do
  start_controller "held$n" view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/held$n.png" \
    --hold 120
  held+=("$CONTROLLER_PID")
  wait_for 60 has_line "$E2E_WORK/held$n.log" "FIRST PICTURE" || fail "the held session $n showed no picture"
done
! controller fourth view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/fourth.png" \
  || fail "a fourth session of the device was served"
has_line "$E2E_WORK/fourth.log" "This computer serves at most 3 high-performance sessions of one device at once" \
  || fail "the fourth session was not told why: $(tail -n 3 "$E2E_WORK/fourth.log")"
for pid in "${held[@]}"; do kill -TERM "$pid"; done

kill -TERM "$HELPER_PID"
status=0
wait "$HELPER_PID" || status=$?
[ "$status" = 0 ] || fail "SIGTERM ended the helper with status $status"
say "helper capture: passed"
