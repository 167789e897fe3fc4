#!/usr/bin/env bash
# A controller whose router forgets its mapping in the middle of a transfer: the rule is
# swapped for one that picks random ports and the connection table is flushed, so the
# controller's datagrams reach the Mac from a new outside port. The Mac's session follows
# them to the new path and every byte arrives. The Mac sits behind a router that passes
# every datagram in (a full-cone NAT): behind a filtering one, nothing from the new port
# could reach it once its 12 s of punching are over.
#   tests/netlab/churn.sh <tunnel-peer program>
# Exits 77 (skipped) without root or the lab's programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"
source "$here/peers.sh"
LAB_PEER=${1:?tunnel-peer program}
lab_require turnserver conntrack python3

lab_init
lab_build --ctl-nat cone --mac-nat fullcone
lab_coturn_start

dir=$LAB_DIR/run
mkdir -p "$dir"
input=$dir/input
head -c 6000000 /dev/urandom >"$input"
# The controller's input arrives over 6 s, so that the swap falls in the middle.
mkfifo "$dir/feed"
python3 - "$input" "$dir/feed" <<'PY' &
import sys, time
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as out:
    step = len(data) // 60
    for i in range(0, len(data), step):
        out.write(data[i:i + step])
        out.flush()
        time.sleep(0.1)
PY
feeder=$!
LAB_PIDS+=("$feeder")

peer_answer "$dir"
peer_dial "$dir" 30 <"$dir/feed" &
dialer=$!
for i in $(seq 300); do peer_connected "$dir" && break; sleep 0.05; done
peer_connected "$dir" || lab_fail "not connected: $(tail -3 "$dir/dial.log")"
sleep 2
before=$(lab_exec natc conntrack -L -p udp -s "$LAB_CTL_HOST4" 2>/dev/null | grep -v "dport=$LAB_STUN_PORT" | head -1)
lab_nat_swap natc symmetric
lab_note "mapping before the swap: $before"
status=0
wait "$dialer" || status=$?
peer_wait_answer
[ "$status" = 0 ] || lab_fail "the dial ended with $status: $(tail -3 "$dir/dial.log")"
after=$(lab_exec natc conntrack -L -p udp -s "$LAB_CTL_HOST4" 2>/dev/null | grep -v "dport=$LAB_STUN_PORT" | head -1)
lab_note "mapping after the swap: $after"
path=$(grep -m1 '^Path direct ' "$dir/answer.log") || lab_fail "the Mac's session did not change its path: $(cat "$dir/answer.log")"
lab_note "the Mac logged: $path"
peer_same_bytes "$input" "$dir/received" || lab_fail "the Mac received $(stat -c %s "$dir/received") bytes, other than the $(stat -c %s "$input") sent"
echo "churn: the session moved to the new mapping and all $(stat -c %s "$input") bytes arrived"
