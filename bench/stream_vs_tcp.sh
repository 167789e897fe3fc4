#!/usr/bin/env bash
# The reliable stream's goodput beside TCP cubic and TCP bbr on the same path: 100 Mbit/s
# (tbf, a queue of about one bandwidth-delay product), 20 ms each way (netlab_delay through
# NFQUEUE, since this kernel has no netem), loss both ways by the iptables statistic match,
# offloads off so that the match drops single packets. TCP (through iperf3) and the stream
# (through stream_udp_peer, datagrams of tunnel size) run on a real path in three network
# namespaces of its own, the stream first at every other loss rate and last at the others;
# the stream also runs in the simulator with that path.
#   bench/stream_vs_tcp.sh [seconds per iperf3 run, default 20] [simulator seeds, default 5]
# Needs root. The namespaces have no route to the machine's own interfaces and are removed
# at the end, also when a signal stops the script.
set -euo pipefail
usage="usage: bench/stream_vs_tcp.sh [SECONDS] [SEEDS]   (as root; 20 s a run and 5 seeds by default)"
case "${1:-}" in
  -h|--help) echo "$usage"; exit 0 ;;
esac
for argument in "$@"; do
  if [ $# -gt 2 ] || ! [[ $argument =~ ^[1-9][0-9]*$ ]]; then
    echo "stream_vs_tcp: wrong arguments \"$*\"" >&2
    echo "$usage" >&2
    exit 2
  fi
done
cd "$(dirname "$0")/.."
seconds=${1:-20}
seeds=${2:-5}
build=build/release
scripts/build release stream_bench stream_udp_peer netlab_delay >/dev/null

tag=zzlab$$
A=$tag-a R=$tag-r B=$tag-b
work=$(mktemp -d)
# Every program started here runs in a process group of its own (setsid), so that the
# clean-up stops what it started too.
pids=()
cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$A" "$R" "$B"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Without these a signal would end the script without its EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM

# spawn COMMAND...: starts it in the background, its id in pids and in spawned.
spawned=
spawn() {
  setsid "$@" &
  spawned=$!
  pids+=("$spawned")
}
# forget PID: a program that has ended, whose id may soon be another's.
forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}
# waited COMMAND...: runs it and waits for it in a way that a signal interrupts, so that a
# stop does not wait for a run of many seconds to end first; its exit status.
waited() {
  local status=0
  spawn "$@"
  wait "$spawned" || status=$?
  forget "$spawned"
  return "$status"
}

for ns in "$A" "$R" "$B"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add va netns "$A" type veth peer name ra netns "$R"
ip link add vb netns "$B" type veth peer name rb netns "$R"
ip -n "$A" addr add 10.77.1.2/24 dev va
ip -n "$R" addr add 10.77.1.1/24 dev ra
ip -n "$B" addr add 10.77.2.2/24 dev vb
ip -n "$R" addr add 10.77.2.1/24 dev rb
for pair in "$A va" "$R ra" "$R rb" "$B vb"; do
  set -- $pair
  ip -n "$1" link set "$2" up
  ip netns exec "$1" ethtool -K "$2" tso off gso off gro off >/dev/null
done
ip -n "$A" route add default via 10.77.1.1
ip -n "$B" route add default via 10.77.2.1
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
for dev in ra rb; do
  ip netns exec "$R" tc qdisc add dev "$dev" root tbf rate 100mbit burst 32k limit 500k
done
ip netns exec "$R" iptables -A FORWARD -j NFQUEUE --queue-num 0
spawn ip netns exec "$R" "$build/tests/netlab/netlab_delay" --queue 0 --delay-ms 20
spawn ip netns exec "$B" iperf3 -s -p 5201 >/dev/null 2>&1
sleep 1

lossy() {
  [ "$1" = 0 ] || ip netns exec "$R" iptables -I FORWARD 1 -m statistic --mode random --probability "$1" -j DROP
}
lossless() {
  [ "$1" = 0 ] || ip netns exec "$R" iptables -D FORWARD -m statistic --mode random --probability "$1" -j DROP
}

# Prints the stream's goodput in Mbit/s on the lab path, or why it failed.
stream() {
  local loss=$1 receiver=$work/receiver sender=$work/sender
  lossy "$loss"
  spawn ip netns exec "$B" "$build/bench/stream_udp_peer" receive --port 5301 >"$receiver" 2>&1
  local pid=$spawned
  sleep 0.2
  waited ip netns exec "$A" "$build/bench/stream_udp_peer" send --to 10.77.2.2 --port 5301 --seconds "$seconds" \
    >"$sender" 2>&1 || true
  wait "$pid" || true
  forget "$pid"
  lossless "$loss"
  local got=$(awk '/^goodput/ {print $2, $6}' "$receiver")
  if [ -n "$got" ] && [ "${got##* }" = "$(awk '/^sent/ {print $5}' "$sender")" ]; then
    echo "${got%% *}"
  else
    echo "failed"
  fi
}

# Prints "<Mbit/s received> <mean RTT ms>" for one iperf3 run.
tcp() {
  local loss=$1 congestion=$2
  lossy "$loss"
  waited ip netns exec "$A" iperf3 -c 10.77.2.2 -p 5201 -t "$seconds" -C "$congestion" -J >"$work/tcp.json" || true
  lossless "$loss"
  python3 - "$work/tcp.json" <<'PY'
import json, sys
try:
    end = json.load(open(sys.argv[1]))["end"]
    rtt = end["streams"][0]["sender"].get("mean_rtt", 0) / 1000
    print(f'{end["sum_received"]["bits_per_second"] / 1e6:.2f} {rtt:.1f}')
except Exception as error:
    print(f"failed ({error})")
PY
}

echo "== the reliable stream in the simulator"
waited sh -c '"$1" --seeds "$2" | tee "$3"' - "$build/bench/stream_bench" "$seeds" "$work/stream"
echo
echo "== the stream and TCP on the namespace path, $seconds s per run"
declare -A cubic bbr lab
turn=0
for loss in 0 0.001 0.01 0.05; do
  # The stream and TCP take turns at going first.
  if [ $((turn++ % 2)) = 0 ]; then stream "$loss" >"$work/lab"; fi
  tcp "$loss" cubic >"$work/cubic"
  tcp "$loss" bbr >"$work/bbr"
  if [ $((turn % 2)) = 0 ]; then stream "$loss" >"$work/lab"; fi
  lab[$loss]=$(cat "$work/lab")
  cubic[$loss]=$(cat "$work/cubic")
  bbr[$loss]=$(cat "$work/bbr")
  echo "loss $loss: stream ${lab[$loss]} Mbit/s (SHA-256 equal), cubic ${cubic[$loss]%% *} Mbit/s (RTT ${cubic[$loss]##* } ms), bbr ${bbr[$loss]%% *} Mbit/s (RTT ${bbr[$loss]##* } ms)"
done

echo
echo "== side by side, 100 Mbit/s, 40 ms round trip (Mbit/s of goodput)"
printf '%-8s %-14s %-14s %-17s %-11s %-11s %s\n' loss "stream (sim)" "stream (lab)" "Mathis MSS 1176" "TCP cubic" "TCP bbr" "Mathis MSS 1448"
for loss in 0 0.001 0.01 0.05; do
  line=$(awk -v l="$loss" '$1 ~ /^[0-9.]+$/ && ($1 + 0) == (l + 0) {print $2, $3; exit}' "$work/stream")
  mathis1448=$(python3 -c "import math; p=$loss; print(f'{1448*8/0.04*math.sqrt(1.5)/math.sqrt(p)/1e6:.2f}' if p > 0 else '-')")
  printf '%-8s %-14s %-14s %-17s %-11s %-11s %s\n' "$loss" "${line%% *}" "${lab[$loss]}" "${line##* }" "${cubic[$loss]%% *}" \
    "${bbr[$loss]%% *}" "$mathis1448"
done
