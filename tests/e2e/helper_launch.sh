#!/usr/bin/env bash
# How a launch of the helper ends before it serves, as a person at a terminal sees it:
# --help prints the usage and --version the version, both with status 0 and even with a
# display that is gone; a wrong argument is named and ends it with status 2. A display
# that cannot be reached (:999), or that takes the connection and never answers, ends it
# with a line that says so and status 1, never a signal, and the answerless one within
# seconds. (Every run on a display that answers starts through the same check.)
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"
HELPER=$ZEZ_BIN/src/helper/zezudazudo-helper
mkdir -p "$E2E_WORK/config" "$E2E_WORK/mac"

# launch NAME [VARIABLE=VALUE...] -- [ARGUMENTS...]: one launch with a home of its own and
# no server to reach; its output in $E2E_WORK/NAME.log, its status in STATUS.
launch() {
  local name=$1
  shift
  local variables=()
  while [ "$1" != -- ]; do variables+=("$1"); shift; done
  shift
  STATUS=0
  env ZEZUDAZUDO_HELPER_HOME="$E2E_WORK/mac" ZEZUDAZUDO_SIGNALING_URL=ws://127.0.0.1:9/ XDG_CONFIG_HOME="$E2E_WORK/config" \
    ${variables[@]+"${variables[@]}"} timeout -k 30 60 "$HELPER" "$@" >"$E2E_WORK/$name.log" 2>&1 || STATUS=$?
}
expect() {
  local name=$1 status=$2 text=$3
  [ "$STATUS" = "$status" ] || fail "$name ended with status $STATUS, not $status: $(head -c 600 "$E2E_WORK/$name.log")"
  has_line "$E2E_WORK/$name.log" "$text" || fail "$name printed no \"$text\": $(head -c 600 "$E2E_WORK/$name.log")"
}

launch help DISPLAY=:999 -- --help
expect help 0 "Usage: zezudazudo-helper [options]"
has_line "$E2E_WORK/help.log" "--login-item" || fail "the usage does not name --login-item"
launch version DISPLAY=:999 -- --version
expect version 0 "zezudazudo-helper 0."
# The build's number in brackets, which every build gives.
grep -Eqx "zezudazudo-helper [0-9]+\.[0-9]+\.[0-9]+ \([0-9A-Za-z.+~]+\)" "$E2E_WORK/version.log" \
  || fail "the version has no build number: $(cat "$E2E_WORK/version.log")"
for arguments in "--bogus" "extra" "-session 1234" "--login-item --help=x"; do
  # shellcheck disable=SC2086
  launch wrong -- $arguments
  expect wrong 2 "Run with --help for more information."
  has_line "$E2E_WORK/wrong.log" "zezudazudo-helper: " || fail "\"$arguments\" was not named"
done

launch gone DISPLAY=:999 --
expect gone 1 "Zezudazudo Helper: cannot start without its X display: "
has_line "$E2E_WORK/gone.log" ":999" || fail "the message does not name the display"

# A display at TCP port 6000 + N of this namespace's loopback that takes connections and
# never answers.
python3 - "$E2E_WORK/silent.port" >"$E2E_WORK/silent.log" 2>&1 <<'PY' &
import socket, sys, time
server = socket.socket()
for number in range(90, 100):
    try:
        server.bind(("127.0.0.1", 6000 + number))
        break
    except OSError:
        continue
server.listen(8)
open(sys.argv[1], "w").write(str(number))
connections = []
while True:
    connection, _ = server.accept()
    connections.append(connection)
PY
E2E_PIDS+=("$!")
wait_for 10 test -s "$E2E_WORK/silent.port" || fail "the silent display did not start"
started=$(date +%s)
launch silent "DISPLAY=127.0.0.1:$(cat "$E2E_WORK/silent.port")" --
expect silent 1 "did not answer within 5 s"
[ $(($(date +%s) - started)) -lt 30 ] || fail "the answerless display held the start for $(($(date +%s) - started)) s"

say "helper launch: passed"
