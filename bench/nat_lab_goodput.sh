#!/usr/bin/env bash
# The tunnel's goodput through the NAT lab, beside TCP cubic and TCP bbr (iperf3) on the
# same path in the same run: controller and Mac each behind a port-keeping NAT, 20 ms each
# way on the internet (a user-space delay program over NFQUEUE, as there is no netem),
#   1. 1% loss each way (iptables statistic match, offloads off);
#   2. no loss, 100 Mbit/s each way (tbf).
# Targets: at least TCP cubic's goodput under loss; at least 80 Mbit/s without. The stream
# alone (bench/stream_udp_peer: the same stream over a plain UDP socket, no cipher, no
# endpoint) runs on the same path too, so that what the endpoint costs shows.
#   bench/nat_lab_goodput.sh [seconds per run, default 20] [rounds, default 1] [loss|rate|both]
# GOODPUT_LOGS=<directory> keeps both tunnel-peer logs of every tunnel run there.
# Each round runs the four flows one after another, so that a change in the machine's load
# falls on all of them, every other round in the reverse order, so that each flow goes
# before each other one as often as after it; with several rounds a summary gives each
# flow's median and range.
# Under loss every run also reports the share of its packets that the loss rule dropped,
# data direction and acknowledgement direction apart (iptables counters), and for TCP the
# kernel's own count of retransmitted segments, time-outs and tail loss probes (nstat).
# Before the rows, evenly spaced datagrams at about the packet rates of both rows show what
# the delay program itself does to a flow: losses, reordering, bunching and the spread of
# the delay (tests/netlab/path_meter.py).
# Needs root. Builds the release configuration first.
set -euo pipefail
usage="usage: bench/nat_lab_goodput.sh [SECONDS] [ROUNDS] [loss|rate|both]   (as root; 20 s, 1 round, both rows)"
case "${1:-}" in
  -h|--help) echo "$usage"; exit 0 ;;
esac
if [ $# -gt 3 ] || { [ $# -ge 1 ] && ! [[ $1 =~ ^[1-9][0-9]*$ ]]; } || { [ $# -ge 2 ] && ! [[ $2 =~ ^[1-9][0-9]*$ ]]; } ||
   { [ $# -ge 3 ] && ! [[ $3 =~ ^(loss|rate|both)$ ]]; }; then
  echo "nat_lab_goodput: wrong arguments \"$*\"" >&2
  echo "$usage" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
seconds=${1:-20}
rounds=${2:-1}
rows=${3:-both}
build=build/release
scripts/build release tunnel-peer netlab_delay stream_udp_peer >/dev/null
source tests/netlab/lab.sh
source tests/netlab/peers.sh
LAB_PEER=$PWD/$build/tools/tunnel-peer
lab_require turnserver iperf3 python3 nstat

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
  python3 "$meter" send "$seconds" 2>"$dir/sent" | peer_dial "$dir" 300 || true
  peer_wait_answer 600
  local sent got
  sent=$(sed -n 's/^sent \([0-9]*\) bytes, sha256 \([0-9a-f]*\)$/\1 \2/p' "$dir/sent")
  got=$(sed -n 's/^received \([0-9]*\) bytes, sha256 \([0-9a-f]*\) in [0-9.]* s: \([0-9.]*\) Mbit\/s$/\1 \2 \3/p' "$dir/answer.log")
  if [ -z "$got" ] || [ "${got%% *}" = 0 ]; then
    echo "failed: $(tail -1 "$dir/dial.log")"
  elif [ "${got% *}" = "$sent" ]; then
    echo "${got##* }"
  else
    echo "failed: ${got%% *} of ${sent%% *} bytes arrived"
  fi
  if [ -n "${GOODPUT_LOGS:-}" ]; then
    cp "$dir/dial.log" "$GOODPUT_LOGS/tunnel$1.dial.log"
    cp "$dir/answer.log" "$GOODPUT_LOGS/tunnel$1.answer.log"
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

# Under loss the rule is split by direction and protocol, each part with the same
# probability, behind rules that only count: every packet still meets one drop rule.
loss_rules() {
  local probability=$1 dev protocol
  for dev in tom toc; do
    for protocol in tcp udp; do
      lab_exec inet iptables -I FORWARD 1 -i "$dev" -p "$protocol" -m statistic --mode random \
        --probability "$probability" -j DROP
    done
  done
  for dev in tom toc; do
    for protocol in tcp udp; do lab_exec inet iptables -I FORWARD 1 -i "$dev" -p "$protocol"; done
  done
}
loss_rules_remove() {
  local dev protocol
  for dev in tom toc; do
    for protocol in tcp udp; do
      lab_exec inet iptables -D FORWARD -i "$dev" -p "$protocol" -m statistic --mode random \
        --probability "$1" -j DROP
      lab_exec inet iptables -D FORWARD -i "$dev" -p "$protocol"
    done
  done
}
# "<data dropped %> <acks dropped %>" for one protocol (tcp or udp) since the counters were
# zeroed; the data goes from the controller (in through toc) to the Mac. The listing names
# protocols by number.
dropped() {
  local number
  case "$1" in tcp) number=6 ;; udp) number=17 ;; esac
  lab_exec inet iptables -nvxL FORWARD | awk -v protocol="$number" '
    $3 == "DROP" && $4 == protocol { if ($6 == "toc") dd = $1; else if ($6 == "tom") ad = $1 }
    $3 == protocol { if ($5 == "toc") da = $1; else if ($5 == "tom") aa = $1 }
    END { printf "%.2f %.2f", da ? 100 * dd / da : 0, aa ? 100 * ad / aa : 0 }'
}
# The controller's TCP counters, absolute: name value lines.
tcp_counters() {
  lab_exec ctl nstat -saz 2>/dev/null | awk '/^(TcpRetransSegs|TcpOutSegs|TcpExtTCPTimeouts|TcpExtTCPLossProbes|TcpExtTCPDSACKRecv|TcpExtTCPSackRecovery) / {print $1, $2}'
}
tcp_delta() {
  awk 'NR == FNR {before[$1] = $2; next} {d[$1] = $2 - before[$1]}
    END {printf "%d of %d resent, %d RTOs, %d loss probes, %d recoveries, %d DSACKs",
      d["TcpRetransSegs"], d["TcpOutSegs"], d["TcpExtTCPTimeouts"], d["TcpExtTCPLossProbes"],
      d["TcpExtTCPSackRecovery"], d["TcpExtTCPDSACKRecv"]}' "$1" "$2"
}

# path_check <datagrams per second>: 1238-byte datagrams (a full data segment's) for 5 s.
path_check() {
  local log=$LAB_DIR/path.log
  lab_spawn mac "$log" python3 tests/netlab/path_meter.py receive --port 5301
  local pid=$LAB_LAST_PID
  sleep 0.3
  lab_exec ctl python3 tests/netlab/path_meter.py send --to "$LAB_MAC_PUBLIC:5301" --rate "$1" --seconds 5
  wait "$pid" 2>/dev/null || true
  printf '  %5d/s: %s\n' "$1" "$(cat "$log")"
}

# The data connection's mean congestion window over the samples of `ss -ti` (the iperf3
# control connection beside it carries almost nothing).
mean_cwnd() {
  awk '/cwnd:/ && /bytes_acked:/ {
      match($0, /cwnd:[0-9]+/); w = substr($0, RSTART + 5, RLENGTH - 5)
      match($0, /bytes_acked:[0-9]+/); a = substr($0, RSTART + 12, RLENGTH - 12)
      if (a + 0 > 1000000) { sum += w; n++ } }
    END { if (n) printf "%.1f", sum / n; else printf "-" }' "$1"
}

results=$LAB_DIR/results
: >"$results"
# run <row> <round> <flow>: one flow's run, its line printed and its figure kept.
run() {
  local row=$1 round=$2 flow=$3 value extra="" drops=""
  lab_exec inet iptables -Z FORWARD
  case "$flow" in
    tunnel) value=$(tunnel "$row$round") ;;
    alone) value=$(alone) ;;
    cubic|bbr)
      tcp_counters >"$LAB_DIR/tcp.before"
      lab_spawn ctl "$LAB_DIR/ss.log" sh -c 'while :; do ss -tinH dst "$1" dport = :5201; sleep 0.5; done' - "$LAB_MAC_PUBLIC"
      local sampler=$LAB_LAST_PID
      value=$(lab_iperf "$seconds" "$flow" 5201)
      lab_stop "$sampler"
      tcp_counters >"$LAB_DIR/tcp.after"
      extra="RTT ${value##* } ms, mean cwnd $(mean_cwnd "$LAB_DIR/ss.log")"
      value=${value%% *}
      [ "$row" = loss ] && extra="$extra; $(tcp_delta "$LAB_DIR/tcp.before" "$LAB_DIR/tcp.after")"
      ;;
  esac
  if [ "$row" = loss ]; then
    case "$flow" in cubic|bbr) drops=$(dropped tcp) ;; *) drops=$(dropped udp) ;; esac
    drops="dropped ${drops% *}% data, ${drops#* }% acks"
  fi
  printf '  round %d %-7s %-10s %s%s\n' "$round" "$flow" "$value" "$drops" "${extra:+; $extra}"
  echo "$row $flow $value" >>"$results"
}

summary() {
  local row=$1 target=$2
  python3 - "$results" "$row" "$target" <<'PY'
import statistics, sys
path, row, target = sys.argv[1:]
values = {}
for line in open(path):
    r, flow, value = line.split()[:3]
    if r != row:
        continue
    try:
        values.setdefault(flow, []).append(float(value))
    except ValueError:
        values.setdefault(flow, [])
cells = []
for flow in ("tunnel", "alone", "cubic", "bbr"):
    v = values.get(flow, [])
    cells.append(f"{statistics.median(v):.2f} [{min(v):.2f}-{max(v):.2f}] n={len(v)}" if v else "failed")
print(f"  median [range]  tunnel {cells[0]} | stream alone {cells[1]} | cubic {cells[2]} | bbr {cells[3]} | target {target}")
PY
}

rowRuns() {
  local row=$1 round flows
  for round in $(seq "$rounds"); do
    flows="tunnel alone cubic bbr"
    [ $((round % 2)) = 1 ] || flows="bbr cubic alone tunnel"
    for flow in $flows; do run "$row" "$round" "$flow"; done
  done
}

echo "== the delay program alone, 20 ms each way"
path_check 400
path_check 8000
echo "== goodput through the NAT lab, 40 ms round trip, $seconds s per run, $rounds round(s) (Mbit/s)"
if [ "$rows" != rate ]; then
  echo "1% loss each way"
  loss_rules 0.01
  rowRuns loss
  summary loss "at least TCP cubic"
  loss_rules_remove 0.01
fi
if [ "$rows" != loss ]; then
  echo "no loss, 100 Mbit/s tbf"
  lab_rate 100mbit
  rowRuns rate
  summary rate "at least 80"
fi
