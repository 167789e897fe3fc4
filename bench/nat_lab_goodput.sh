#!/usr/bin/env bash
# The tunnel's goodput through the NAT lab, beside TCP cubic and TCP bbr (iperf3) on the
# same path in the same run: controller and Mac each behind a port-keeping NAT, 20 ms each
# way on the internet (a user-space delay program over NFQUEUE, as there is no netem),
#   1. 1% loss each way (iptables statistic match, offloads off);
#   2. no loss, 100 Mbit/s each way (tbf).
# Targets: at least TCP cubic's goodput under loss; at least 80 Mbit/s without. The stream
# alone (bench/stream_udp_peer: the same stream over a plain UDP socket, no cipher, no
# endpoint) runs on the same path too, so that what the endpoint costs shows.
#   bench/nat_lab_goodput.sh [seconds per run, default 20]
# Needs root. Builds the release configuration first.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=build/release
scripts/build release tunnel-peer netlab_delay stream_udp_peer >/dev/null
source tests/netlab/lab.sh
source tests/netlab/peers.sh
LAB_PEER=$PWD/$build/tools/tunnel-peer
lab_require turnserver iperf3 python3

lab_init
lab_build --ctl-nat cone --mac-nat cone
lab_coturn_start
lab_forward_tcp natm 5201 "$LAB_MAC_HOST4"
lab_forward natm udp 5301 "$LAB_MAC_HOST4"
lab_spawn mac "$LAB_DIR/iperf3.log" iperf3 -s -p 5201
lab_delay 20 "$build/tests/netlab/netlab_delay"
sleep 0.5

# The tunnel's goodput in Mbit/s over one run, or why it failed: the controller sends for
# the run's time; the Mac's side counts from its first byte to the end.
meter=tests/netlab/stream_meter.py
tunnel() {
  local dir=$LAB_DIR/tunnel$1
  mkdir -p "$dir"
  lab_spawn mac "$dir/answer.log" sh -c 'meter=$1; shift; "$@" | python3 "$meter" receive' - "$meter" \
    "$LAB_PEER" answer --me "$dir/mac.json" --peer "$dir/ctl.json" --stun "$(peer_stun)" --timeout 300
  PEER_ANSWER_PID=$LAB_LAST_PID
  # At 1% loss the stream may still hold up to 2 MiB when the input ends, more than it
  # delivers in the 5 s that an orderly close keeps a session: then the tail is lost, and
  # the goodput is what arrived until then.
  python3 "$meter" send "$seconds" 2>"$dir/sent" | peer_dial "$dir" 300 || true
  peer_wait_answer 300
  local sent got
  sent=$(sed -n 's/^sent \([0-9]*\) bytes, sha256 \([0-9a-f]*\)$/\1 \2/p' "$dir/sent")
  got=$(sed -n 's/^received \([0-9]*\) bytes, sha256 \([0-9a-f]*\) in [0-9.]* s: \([0-9.]*\) Mbit\/s$/\1 \2 \3/p' "$dir/answer.log")
  if [ -z "$got" ] || [ "${got%% *}" = 0 ]; then
    echo "failed: $(tail -1 "$dir/dial.log")"
  elif [ "${got% *}" = "$sent" ]; then
    echo "${got##* }"
  else
    echo "${got##* } (${got%% *} of ${sent%% *} bytes: tail lost at close)"
  fi
}

# The stream alone in Mbit/s, or "failed" when its bytes did not all arrive.
alone() {
  local log=$LAB_DIR/alone.log sent
  lab_spawn mac "$log" "$build/bench/stream_udp_peer" receive --port 5301
  local pid=$LAB_LAST_PID
  sleep 0.3
  sent=$(lab_exec ctl "$build/bench/stream_udp_peer" send --to "$LAB_MAC_PUBLIC" --port 5301 --seconds "$seconds" \
    2>/dev/null | awk '/^sent/ {print $5}') || true
  wait "$pid" 2>/dev/null || true
  awk -v sent="$sent" '/^goodput/ {print ($6 == sent && sent != "") ? $2 : "failed"; found = 1} END {if (!found) print "failed"}' "$log"
}

row() {
  local name=$1 target=$2 stream cubic bbr bare
  stream=$(tunnel "$name")
  bare=$(alone)
  cubic=$(lab_iperf "$seconds" cubic 5201)
  bbr=$(lab_iperf "$seconds" bbr 5201)
  printf '%-26s %-10s %-13s %-18s %-18s %s\n' "$name" "$stream" "$bare" "${cubic%% *} (${cubic##* } ms)" \
    "${bbr%% *} (${bbr##* } ms)" "$target"
}

echo "== goodput through the NAT lab, 40 ms round trip, $seconds s per run (Mbit/s; TCP with its mean RTT)"
printf '%-26s %-10s %-13s %-18s %-18s %s\n' path tunnel "stream alone" "TCP cubic" "TCP bbr" target
lab_loss 0.01
row "1% loss each way" "at least TCP cubic"
lab_exec inet iptables -D FORWARD -m statistic --mode random --probability 0.01 -j DROP
lab_rate 100mbit
row "no loss, 100 Mbit/s tbf" "at least 80"
