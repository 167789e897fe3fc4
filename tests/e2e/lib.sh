# The steps the end-to-end runs share: a private network namespace with only loopback up,
# the signaling server, this computer's tunnel host and the controller. Every program runs
# under a time limit and is stopped by the id it was started with; one that is still there
# 30 s after its stop is killed (a sanitizer's leak check at exit was once seen spinning
# for good), so that a run always ends with its logs.
#
# Sourced by a script that sets ZEZ_BIN to the folder tree of a build (build/<name>); the
# programs are $ZEZ_BIN/tools/signaling-server/signaling-server, $ZEZ_BIN/tools/road/tunnel-host
# and $ZEZ_BIN/tools/road/controller.

set -euo pipefail

: "${ZEZ_BIN:?ZEZ_BIN names the build folder}"
SIGNALING_SERVER=$ZEZ_BIN/tools/signaling-server/signaling-server
TUNNEL_HOST=$ZEZ_BIN/tools/road/tunnel-host
CONTROLLER=$ZEZ_BIN/tools/road/controller

# Runs the calling script again inside a network namespace of its own: the host lists
# every address of the machine among its candidates and the punching sends to all of them.
# With E2E_OWN_MOUNTS set, in a mount namespace of its own as well, whose mounts nobody
# else sees and which end with it.
e2e_private_network() {
  if [ -z "${ZEZ_E2E_NAMESPACE:-}" ]; then
    export ZEZ_E2E_NAMESPACE=$$
    exec unshare --net ${E2E_OWN_MOUNTS:+--mount --propagation private} -- bash "$0" "$@"
  fi
  ip link set lo up
}

E2E_PIDS=()
E2E_WORK=$(mktemp -d)
e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "${DISPLAY_LOCK_PATH:-}" ] || rm -f "$DISPLAY_LOCK_PATH"
  if [ -n "${E2E_KEEP:-}" ]; then echo "logs kept in $E2E_WORK"; else rm -rf "$E2E_WORK"; fi
}
trap e2e_cleanup EXIT

say() { printf '%s\n' "$*"; }
fail() {
  say "FAILED: $*"
  local log
  for log in "$E2E_WORK"/*.log; do
    [ -f "$log" ] || continue
    say "---- $(basename "$log")"
    tail -n 40 "$log"
  done
  exit 1
}

# reserve_display: a display number that no other test's X server on this machine has
# while the script runs, held by the lock that the test programs' servers take too. X
# servers that pick their own number in namespaces of their own all take the lowest, and
# share their socket's path, lock and keymap files: one that ends removes the other's
# socket, and an xdotool that connected to the other as it reset was seen waiting for its
# answer until the suite's time-out. Sets DISPLAY_NUMBER.
reserve_display() {
  local directory=/tmp/zez-x-displays number path attempt
  # Shared by every user's tests: anyone may add a lock, nobody remove another's.
  if mkdir "$directory" 2>/dev/null; then chmod 1777 "$directory"; fi
  for attempt in $(seq 200); do
    number=$(( 1000 + (RANDOM * 32768 + RANDOM) % 9000 ))
    # A server that did not ask here, or one that ended without removing its socket.
    if [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; then continue; fi
    path=$directory/$number
    { exec {DISPLAY_LOCK}<>"$path"; } 2>/dev/null || continue
    # The file is removed with the lock; one that went meanwhile is no longer the number's.
    if flock -n "$DISPLAY_LOCK" &&
      [ "$(stat -L -c %i "/proc/self/fd/$DISPLAY_LOCK")" = "$(stat -c %i "$path" 2>/dev/null)" ]; then
      DISPLAY_NUMBER=$number
      DISPLAY_LOCK_PATH=$path
      return 0
    fi
    exec {DISPLAY_LOCK}>&-
  done
  fail "no free X display number in $directory"
}

# wait_for SECONDS COMMAND...: runs the command every 0.1 s until it succeeds.
wait_for() {
  local limit=$1
  shift
  local deadline=$(( $(date +%s%N) + limit * 1000000000 ))
  until "$@"; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
# count_lines FILE TEXT: how many lines hold TEXT.
count_lines() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# stored_devices FILE COUNT: waits until the paired-devices.json FILE lists COUNT devices;
# the helper's store writes it on a thread of its own, beside the reply to the controller.
stored_devices() {
  local file=$1 count=$2
  listed() { [ "$(grep -o '"deviceID"' "$file" 2>/dev/null | wc -l)" = "$count" ]; }
  wait_for 10 listed
}

# expect_in_order FILE TEXT...: each text on a line after the line of the one before.
expect_in_order() {
  local file=$1
  shift
  local after=0 text line
  for text in "$@"; do
    line=$(awk -v after="$after" -v text="$text" 'NR > after && index($0, text) { print NR; exit }' "$file")
    [ -n "$line" ] || fail "$(basename "$file") has no \"$text\" after line $after"
    after=$line
  done
}

# start_server [PORT UDP_PORT]: the signaling server on 127.0.0.1; sets SERVER_PID,
# SERVER_URL, SERVER_PORT and SERVER_UDP_PORT.
start_server() {
  local info=$E2E_WORK/server.info
  rm -f "$info"
  timeout -k 30 "${E2E_LIMIT:-900}" "$SIGNALING_SERVER" --port "${1:-0}" --udp-port "${2:-0}" --info-file "$info" \
    >>"$E2E_WORK/server.log" 2>&1 &
  SERVER_PID=$!
  E2E_PIDS+=("$SERVER_PID")
  wait_for 20 test -s "$info" || fail "the signaling server did not start"
  SERVER_URL=$(sed -n 's/^url=//p' "$info")
  SERVER_PORT=$(sed -E -n 's/^url=ws:\/\/[^:]+:([0-9]+)\/.*/\1/p' "$info")
  SERVER_UDP_PORT=$(sed -n 's/^udpPort=//p' "$info")
}

# stop PID: ends one program started here and waits for it.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_host NAME [OPTIONS...]: a tunnel host with its home in $E2E_WORK/mac, logging to
# $E2E_WORK/NAME.log; waits until it is online with a fresh invitation. Sets HOST_PID
# and HOST_LOG.
start_host() {
  local name=$1
  shift
  HOST_LOG=$E2E_WORK/$name.log
  rm -f "$E2E_WORK/mac/invitation.txt" "$E2E_WORK/mac/code.txt"
  timeout -k 30 900 "$TUNNEL_HOST" --home "$E2E_WORK/mac" --signal "$SERVER_URL" --name "Test Mac" "$@" \
    >"$HOST_LOG" 2>&1 &
  HOST_PID=$!
  E2E_PIDS+=("$HOST_PID")
  wait_for 20 test -s "$E2E_WORK/mac/invitation.txt" || fail "the host did not come online"
}

# controller NAME COMMAND [OPTIONS...]: one controller run, logging to $E2E_WORK/NAME.log,
# with its home in $E2E_WORK/phone; returns its exit status.
controller() {
  local name=$1
  shift
  local command=$1
  shift
  timeout -k 30 150 "$CONTROLLER" "$command" "$@" >"$E2E_WORK/$name.log" 2>&1
}

# pair_phone [NAME]: pairs the controller of $E2E_WORK/phone through the host's current
# invitation link, logging to $E2E_WORK/pair.log.
pair_phone() {
  controller pair pair --home "$E2E_WORK/phone" --link-file "$E2E_WORK/mac/invitation.txt" --name "${1:-Test Phone}" \
    || fail "pairing failed"
}

# start_controller NAME COMMAND [OPTIONS...]: a controller run as above, in the background;
# sets CONTROLLER_PID.
start_controller() {
  local name=$1
  shift
  timeout -k 30 150 "$CONTROLLER" "$@" >"$E2E_WORK/$name.log" 2>&1 &
  CONTROLLER_PID=$!
  E2E_PIDS+=("$CONTROLLER_PID")
}
