#!/usr/bin/env bash
# One copy of the helper per user and store, against squatters, races and greedy clients:
# another user's socket at the name a copy once had in the shared temporary folder, or at
# the name it has now in a runtime folder that others may write, changes nothing: the
# helper comes online. Eight launches at once with one home leave exactly one running;
# the others end with status 0, having handed over, whether their session has a runtime
# folder or not. A client that writes to the instance
# socket without ever ending its line is cut off and the helper's memory stays flat.
# RUNTIME_DIR is the runtime folder of each launch, none when empty.
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"
HELPER=$ZEZ_BIN/src/helper/zezudazudo-helper
# Debian's own, which another user can run: a shim under root's home is not.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || { say "helper instance: skipped, no $PYTHON"; exit 0; }

start_server
mkdir -p "$E2E_WORK/config"
mkdir -m 700 "$E2E_WORK/run"
HOME_DIR=$E2E_WORK/mac
# Run in a subshell, which it replaces: the id is the helper's time limit, which passes a
# signal on and ends with the helper's status. Headless: the copies meet on the socket.
run_helper() {
  exec env -u DISPLAY -u WAYLAND_DISPLAY ZEZUDAZUDO_HELPER_HOME="$HOME_DIR" ZEZUDAZUDO_SIGNALING_URL="$SERVER_URL" \
    ZEZUDAZUDO_WRITE_INVITATION= ZEZUDAZUDO_TARGET_PORT=1 XDG_CONFIG_HOME="$E2E_WORK/config" \
    XDG_RUNTIME_DIR="$RUNTIME_DIR" timeout -k 30 300 "$HELPER" "$@"
}
online() { test -s "$HOME_DIR/invitation.txt"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$(pgrep -P "$1" | head -n 1)/status"; }

# squat PATH: a listening socket of user 65534 at PATH, open to anybody; sets SQUAT_PID.
squat() {
  setpriv --reuid=65534 --regid=65534 --clear-groups "$PYTHON" - "$1" <<'PY' \
    >>"$E2E_WORK/squat.log" 2>&1 &
import os, socket, sys, time
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
server.listen(16)
print("bound", sys.argv[1], flush=True)
time.sleep(300)
PY
  SQUAT_PID=$!
  E2E_PIDS+=("$SQUAT_PID")
  wait_for 10 has_line "$E2E_WORK/squat.log" "bound $1" || fail "the squatter did not bind $1"
}

# The name a copy used to listen on, in the shared temporary folder.
old_place=/tmp/app.zezudazudo.Helper-$(id -u)-$(printf '%s' "$HOME_DIR" | sha256sum | cut -c1-16)
# The name it listens on now, here in a runtime folder that every user may write.
new_name=app.zezudazudo.Helper-$(printf '%s' "$(realpath -m "$HOME_DIR")" | sha256sum | cut -c1-16).socket
mkdir -m 1777 "$E2E_WORK/shared"
# The squatter reaches its folder through this run's own.
chmod 711 "$E2E_WORK"
for row in "$old_place $E2E_WORK/run" "$E2E_WORK/shared/$new_name $E2E_WORK/shared"; do
  read -r place RUNTIME_DIR <<<"$row"
  squat "$place"
  rm -f "$HOME_DIR/invitation.txt"
  (run_helper) >"$E2E_WORK/squatted.log" 2>&1 &
  pid=$!
  E2E_PIDS+=("$pid")
  wait_for 30 online || fail "with a squatter at $place the helper did not come online: $(tail -n 3 "$E2E_WORK/squatted.log")"
  if [ "$RUNTIME_DIR" = "$E2E_WORK/shared" ]; then
    has_line "$E2E_WORK/squatted.log" "XDG_RUNTIME_DIR ($RUNTIME_DIR) is not safe: others may write in it (mode 1777)" \
      || fail "the helper did not say why it passed the runtime folder over"
  fi
  stop "$pid"
  stop "$SQUAT_PID"
  rm -f "$place"
done
chmod 700 "$E2E_WORK"

# Eight launches at one moment, half of them from a session without a runtime folder.
rm -f "$HOME_DIR/invitation.txt"
pids=()
for i in 1 2 3 4 5 6 7 8; do
  RUNTIME_DIR=
  [ $((i % 2)) = 0 ] && RUNTIME_DIR=$E2E_WORK/run
  (run_helper) >"$E2E_WORK/launch-$i.log" 2>&1 &
  pids+=("$!")
  E2E_PIDS+=("$!")
done
wait_for 60 online || fail "none of eight launches came online"
# ended_count: how many of the launches have ended.
ended_count() {
  local pid count=0
  for pid in "${pids[@]}"; do ended "$pid" && count=$((count + 1)); done
  echo "$count"
}
seven_ended() { [ "$(ended_count)" -ge 7 ]; }
wait_for 30 seven_ended || fail "$(ended_count) of eight launches ended"
sleep 2
running=()
for i in 1 2 3 4 5 6 7 8; do
  pid=${pids[$((i - 1))]}
  if ended "$pid"; then
    status=0
    wait "$pid" || status=$?
    [ "$status" = 0 ] || fail "launch $i ended with status $status: $(tail -n 3 "$E2E_WORK/launch-$i.log")"
    has_line "$E2E_WORK/launch-$i.log" "another copy runs for this user and store" || fail "launch $i did not hand over"
  else
    running+=("$pid")
  fi
done
[ "${#running[@]}" = 1 ] || fail "${#running[@]} of eight launches run"
HELPER_PID=${running[0]}

# A client that never ends its line.
# Wherever the copy that won listens, its lock names the place.
socket=$(cat "$HOME_DIR/instance.lock")
[ "$(basename "$socket")" = "$new_name" ] && [ -S "$socket" ] || fail "no instance socket at \"$socket\""
before=$(rss_kib "$HELPER_PID")
timeout -k 30 60 "$PYTHON" - "$socket" >"$E2E_WORK/endless.log" 2>&1 <<'PY' || fail "the endless client: $(cat "$E2E_WORK/endless.log")"
import socket, sys
client = socket.socket(socket.AF_UNIX)
client.connect(sys.argv[1])
sent, chunk = 0, b"x" * 65536
try:
    while sent < 256 << 20:
        client.sendall(chunk)
        sent += len(chunk)
except OSError as error:
    print("cut off after", sent, "bytes:", error)
    sys.exit(0)
print("sent", sent, "bytes unread")
sys.exit(1)
PY
after=$(rss_kib "$HELPER_PID")
[ $((after - before)) -lt 16384 ] || fail "the helper grew from $before KiB to $after KiB"
RUNTIME_DIR=$E2E_WORK/run
(run_helper) >"$E2E_WORK/later.log" 2>&1 || fail "a later launch did not hand over: $(tail -n 3 "$E2E_WORK/later.log")"
stop "$HELPER_PID"
say "helper instance: passed ($(cat "$E2E_WORK/endless.log"); memory $before KiB, then $after KiB)"
