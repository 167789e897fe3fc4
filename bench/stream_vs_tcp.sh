#!/usr/bin/env bash
# The reliable stream's goodput beside TCP cubic and TCP bbr on the same path: 100 Mbit/s
# (tbf, a queue of about one bandwidth-delay product), 20 ms each way (netlab_delay through
# NFQUEUE, since this kernel has no netem), loss both ways by the iptables statistic match,
# offloads off so that the match drops single packets. TCP (through iperf3) and the stream
# (through stream_udp_peer, datagrams of tunnel size) run on a real path in three network
# namespaces of its own; the stream also runs in the simulator with that path.
#   bench/stream_vs_tcp.sh [seconds per iperf3 run, default 20] [simulator seeds, default 5]
# Needs root. The namespaces have no route to the machine's own interfaces and are removed
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
seeds=${2:-5}
build=build/release
scripts/build release stream_bench stream_udp_peer netlab_delay >/dev/null

tag=zzlab$$
A=$tag-a R=$tag-r B=$tag-b
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  for ns in "$A" "$R" "$B"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT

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
ip netns exec "$R" "$build/tests/netlab/netlab_delay" --queue 0 --delay-ms 20 &
pids+=($!)
ip netns exec "$B" iperf3 -s -p 5201 >/dev/null 2>&1 &
pids+=($!)
sleep 1

lossy() {
  [ "$1" = 0 ] || ip netns exec "$R" iptables -I FORWARD 1 -m statistic --mode random --probability "$1" -j DROP
}
lossless() {
  [ "$1" = 0 ] || ip netns exec "$R" iptables -D FORWARD -m statistic --mode random --probability "$1" -j DROP
}

# Prints the stream's goodput in Mbit/s on the lab path, or why it failed.
stream() {
  local loss=$1 receiver sender
  lossy "$loss"
  receiver=$(mktemp)
  ip netns exec "$B" "$build/bench/stream_udp_peer" receive --port 5301 > "$receiver" 2>&1 &
  local pid=$!
  sleep 0.2
  sender=$(ip netns exec "$A" "$build/bench/stream_udp_peer" send --to 10.77.2.2 --port 5301 --seconds "$seconds" 2>&1) || true
  wait "$pid" || true
  lossless "$loss"
  local got=$(awk '/^goodput/ {print $2, $6}' "$receiver")
  rm -f "$receiver"
  if [ -n "$got" ] && [ "${got##* }" = "$(echo "$sender" | awk '/^sent/ {print $5}')" ]; then
    echo "${got%% *}"
  else
    echo "failed"
  fi
}

# Prints "<Mbit/s received> <mean RTT ms>" for one iperf3 run.
tcp() {
  local loss=$1 congestion=$2
  lossy "$loss"
  ip netns exec "$A" iperf3 -c 10.77.2.2 -p 5201 -t "$seconds" -C "$congestion" -J > "$tag.json" || true
  lossless "$loss"
  python3 - "$tag.json" <<'PY'
import json, sys
try:
    end = json.load(open(sys.argv[1]))["end"]
    rtt = end["streams"][0]["sender"].get("mean_rtt", 0) / 1000
    print(f'{end["sum_received"]["bits_per_second"] / 1e6:.2f} {rtt:.1f}')
except Exception as error:
    print(f"failed ({error})")
PY
  rm -f "$tag.json"
}

echo "== the reliable stream in the simulator"
"$build/bench/stream_bench" --seeds "$seeds" | tee "$tag.stream"
echo
echo "== the stream and TCP on the namespace path, $seconds s per run"
declare -A cubic bbr lab
for loss in 0 0.001 0.01 0.05; do
  lab[$loss]=$(stream "$loss")
  cubic[$loss]=$(tcp "$loss" cubic)
  bbr[$loss]=$(tcp "$loss" bbr)
  echo "loss $loss: stream ${lab[$loss]} Mbit/s (SHA-256 equal), cubic ${cubic[$loss]%% *} Mbit/s (RTT ${cubic[$loss]##* } ms), bbr ${bbr[$loss]%% *} Mbit/s (RTT ${bbr[$loss]##* } ms)"
done

echo
echo "== side by side, 100 Mbit/s, 40 ms round trip (Mbit/s of goodput)"
printf '%-8s %-14s %-14s %-17s %-11s %-11s %s\n' loss "stream (sim)" "stream (lab)" "Mathis MSS 1176" "TCP cubic" "TCP bbr" "Mathis MSS 1448"
for loss in 0 0.001 0.01 0.05; do
  line=$(awk -v l="$loss" '$1 ~ /^[0-9.]+$/ && ($1 + 0) == (l + 0) {print $2, $3; exit}' "$tag.stream")
  mathis1448=$(python3 -c "import math; p=$loss; print(f'{1448*8/0.04*math.sqrt(1.5)/math.sqrt(p)/1e6:.2f}' if p > 0 else '-')")
  printf '%-8s %-14s %-14s %-17s %-11s %-11s %s\n' "$loss" "${line%% *}" "${lab[$loss]}" "${line##* }" "${cubic[$loss]%% *}" \
    "${bbr[$loss]%% *}" "$mathis1448"
done
rm -f "$tag.stream"
