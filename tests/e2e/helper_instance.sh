#!/usr/bin/env bash
# One copy of the helper per user and store, against squatters, races and greedy clients:
# another user's socket at the name a copy once had in the shared temporary folder, or at
# the name it has now in a runtime folder that others may write, changes nothing: the
# helper comes online. Eight launches at once with one home leave exactly one running;
# the others end with status 0, having handed over, whether their session has a runtime
# folder or not. A client that writes to the instance socket without ever ending its line
# is cut off and the helper's memory stays flat; 1,100 clients that send nothing, against a
# copy with 1,024 descriptors, keep no launch out. In keyring mode with a store folder that
# is a link, a second launch hands over rather than going online with the same identity.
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
    XDG_RUNTIME_DIR="$RUNTIME_DIR" timeout -k 30 300 ${LIMIT[@]+"${LIMIT[@]}"} "$HELPER" "$@"
}
LIMIT=()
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

# 1,100 clients that send nothing, against a copy started with the common limit of 1,024
# descriptors: they do not take its socket, which answers a launch while they are there
# and after they have gone.
rm -f "$HOME_DIR/invitation.txt"
LIMIT=(prlimit --nofile=1024:1024)
(run_helper) >"$E2E_WORK/limited.log" 2>&1 &
HELPER_PID=$!
E2E_PIDS+=("$HELPER_PID")
LIMIT=()
wait_for 30 online || fail "the helper with 1,024 descriptors did not come online"
socket=$(cat "$HOME_DIR/instance.lock")
mkfifo "$E2E_WORK/silent.in"
timeout -k 30 120 "$PYTHON" - "$socket" <"$E2E_WORK/silent.in" >"$E2E_WORK/silent.log" 2>&1 <<'PY' &
import resource, socket, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
clients = []
for _ in range(1100):
    client = socket.socket(socket.AF_UNIX)
    # Blocking: a full queue makes the connect wait until the helper takes one.
    client.connect(sys.argv[1])
    clients.append(client)
print("connected", len(clients), flush=True)
sys.stdin.read()
PY
SILENT_PID=$!
E2E_PIDS+=("$SILENT_PID")
exec 6>"$E2E_WORK/silent.in"
wait_for 60 has_line "$E2E_WORK/silent.log" "connected 1100" || fail "the silent clients: $(tail -n 3 "$E2E_WORK/silent.log")"
descriptors=$(ls "/proc/$(pgrep -P "$HELPER_PID")/fd" | wc -l)
[ -S "$socket" ] || fail "the silent clients took the instance socket away"
RUNTIME_DIR=$E2E_WORK/run
(run_helper) >"$E2E_WORK/beside-silent.log" 2>&1 ||
  fail "a launch beside the silent clients did not hand over: $(tail -n 3 "$E2E_WORK/beside-silent.log")"
exec 6>&-
stop "$SILENT_PID"
(run_helper) >"$E2E_WORK/after-silent.log" 2>&1 ||
  fail "a launch after the silent clients did not hand over: $(tail -n 3 "$E2E_WORK/after-silent.log")"
stop "$HELPER_PID"

# Keyring mode, with the store folder a link that the store does not use: the identity
# comes from the Secret Service (gnome-keyring on a bus of its own), so a second copy
# would go online with it too. The runtime folder's lock keeps it out; with no runtime
# folder either, a launch does not start.
if command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null; then
  KEYRING=$E2E_WORK/keyring
  mkdir -m 700 "$KEYRING" "$KEYRING/run"
  printf 'test-password' >"$KEYRING/password"
  HOME=$KEYRING XDG_DATA_HOME=$KEYRING/data XDG_RUNTIME_DIR=$KEYRING/run XDG_CONFIG_HOME=$KEYRING/config \
    timeout -k 30 120 dbus-run-session -- sh -c 'printf %s "$DBUS_SESSION_BUS_ADDRESS" >"$0"
      exec gnome-keyring-daemon --foreground --unlock --components=secrets <"$1"' "$KEYRING/bus" "$KEYRING/password" \
    >"$E2E_WORK/keyring.log" 2>&1 &
  E2E_PIDS+=("$!")
  wait_for 10 test -s "$KEYRING/bus" || fail "the private Secret Service did not start"
  mkdir -m 700 "$E2E_WORK/data" "$E2E_WORK/moved"
  ln -s "$E2E_WORK/moved" "$E2E_WORK/data/Zezudazudo Helper"
  run_keyring_helper() {
    exec env -u DISPLAY -u WAYLAND_DISPLAY -u ZEZUDAZUDO_HELPER_HOME DBUS_SESSION_BUS_ADDRESS="$(cat "$KEYRING/bus")" \
      XDG_DATA_HOME="$E2E_WORK/data" ZEZUDAZUDO_SIGNALING_URL="$SERVER_URL" XDG_CONFIG_HOME="$E2E_WORK/config" \
      XDG_RUNTIME_DIR="$RUNTIME_DIR" timeout -k 30 300 "$HELPER"
  }
  RUNTIME_DIR=$E2E_WORK/run
  logins_before=$(wc -l <"$E2E_WORK/server.log")
  (run_keyring_helper) >"$E2E_WORK/keyring-first.log" 2>&1 &
  HELPER_PID=$!
  E2E_PIDS+=("$HELPER_PID")
  wait_for 30 has_line "$E2E_WORK/keyring-first.log" "Signaling online" || fail "the keyring copy did not come online"
  (run_keyring_helper) >"$E2E_WORK/keyring-second.log" 2>&1 ||
    fail "a second keyring launch did not hand over: $(tail -n 3 "$E2E_WORK/keyring-second.log")"
  has_line "$E2E_WORK/keyring-second.log" "another copy runs for this user and store" || fail "the second launch did not hand over"
  RUNTIME_DIR=
  status=0
  (run_keyring_helper) >"$E2E_WORK/keyring-unguarded.log" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "a keyring launch without any place for its lock ended with status $status"
  has_line "$E2E_WORK/keyring-unguarded.log" "not started: nothing would keep a second copy from running beside this one" ||
    fail "the unguarded launch did not say why: $(tail -n 3 "$E2E_WORK/keyring-unguarded.log")"
  sleep 1
  tail -n +$((logins_before + 1)) "$E2E_WORK/server.log" >"$E2E_WORK/keyring-server.log"
  [ "$(count_lines "$E2E_WORK/keyring-server.log" "login ")" = 1 ] && ! has_line "$E2E_WORK/keyring-server.log" "replaced " ||
    fail "more than one keyring copy logged in: $(grep -E 'login|replaced' "$E2E_WORK/keyring-server.log")"
  stop "$HELPER_PID"
fi
say "helper instance: passed ($(cat "$E2E_WORK/endless.log"); memory $before KiB, then $after KiB; $descriptors" \
  "descriptors beside 1,100 silent clients)"
