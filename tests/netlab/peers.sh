# The two tunnel-peer roles in the lab, as the controller and the Mac use them: the Mac
# answers (an endpoint that admits the controller's key, learns its reflexive candidate and
# punches towards the controller for 12 s), the controller dials (its host and reflexive
# candidates out, the Mac's in). Keys and candidates go through files in a directory that
# both namespaces see: <dir>/mac.json and <dir>/ctl.json. Sourced after lab.sh; LAB_PEER is
# the program, PEER_STUN the STUN server's address (default the lab's IPv4 one).

peer_stun() { printf '%s:%s' "${PEER_STUN:-$LAB_STUN4}" "$LAB_STUN_PORT"; }

# peer_answer <dir> [extra answer arguments...]: starts the Mac's side in the background,
# the bytes it receives to <dir>/received, its log to <dir>/answer.log. Sets PEER_ANSWER_PID.
peer_answer() {
  local dir=$1
  shift
  lab_spawn mac "$dir/answer.log" sh -c 'out=$1; shift; exec "$@" >"$out"' - "$dir/received" \
    "$LAB_PEER" answer --me "$dir/mac.json" --peer "$dir/ctl.json" --stun "$(peer_stun)" --timeout 40 "$@"
  PEER_ANSWER_PID=$LAB_LAST_PID
}

# peer_dial <dir> <timeout s> [extra dial arguments...]: dials from the controller with
# standard input sent through the connection; log in <dir>/dial.log. Returns the dial's status.
peer_dial() {
  local dir=$1 timeout=$2
  shift 2
  lab_exec ctl "$LAB_PEER" dial --me "$dir/ctl.json" --peer "$dir/mac.json" --stun "$(peer_stun)" \
    --timeout "$timeout" "$@" >"$dir/dial.out" 2>"$dir/dial.log"
}

peer_connected() { grep -q '^tunnel-peer: connected in ' "$1/dial.log" 2>/dev/null; }
# The dial's time to connect in seconds and its route.
peer_connect_time() { sed -n 's/^tunnel-peer: connected in \([0-9.]*\) s.*/\1/p' "$1/dial.log" | head -1; }
peer_route() { sed -n 's/^tunnel-peer: connected in [0-9.]* s, route \([a-zA-Z0-9]*\).*/\1/p' "$1/dial.log" | head -1; }

# Waits until the answering side has ended by itself, at most <tenths of a second>
# (default 150), then stops it.
peer_wait_answer() {
  local i
  for i in $(seq "${1:-150}"); do
    kill -0 "$PEER_ANSWER_PID" 2>/dev/null || return 0
    sleep 0.1
  done
  lab_stop "$PEER_ANSWER_PID"
}

peer_same_bytes() { cmp -s "$1" "$2"; }
