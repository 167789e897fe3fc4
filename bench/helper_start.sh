#!/usr/bin/env bash
# The helper's time from its start to online: the signaling server on loopback, then the
# helper started RUNS times with a fresh home each time (a new identity, its first login),
# each run timed from the launch to its "Signaling online" line; p50 and p95. Beside it,
# the time to the same point of the road's tunnel host, a bare tunnel host program; the two
# take turns at going first.
# As root: it runs in a network namespace of its own.
#   bench/helper_start.sh [RUNS] (build/release must hold zezudazudo-helper, tunnel-host and
#   signaling-server)
set -euo pipefail
usage="usage: bench/helper_start.sh [RUNS]   (as root; RUNS 20 by default)"
case "${1:-}" in
  -h|--help) echo "$usage"; exit 0 ;;
esac
if [ $# -gt 1 ] || { [ $# = 1 ] && ! [[ $1 =~ ^[1-9][0-9]*$ ]]; }; then
  echo "helper_start: wrong arguments \"$*\"" >&2
  echo "$usage" >&2
  exit 2
fi
runs=${1:-20}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZEZ_BIN:-$top/build/release}
if [ -z "${ZEZ_BENCH_NAMESPACE:-}" ]; then
  export ZEZ_BENCH_NAMESPACE=1
  exec unshare --net -- bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
# The signaling server, and the program being timed while it runs.
pids=()
timed=
cleanup() {
  local pid
  for pid in "${pids[@]}" $timed; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $timed; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Without these a signal would end the script without its EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM

"$bin/tools/signaling-server/signaling-server" --info-file "$work/server.info" >"$work/server.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -s "$work/server.info" ] && break; sleep 0.1; done
url=$(sed -n 's/^url=//p' "$work/server.info")

# time_to_online LOG COMMAND...: sets elapsed to the milliseconds from the start to the line,
# then stops the program. It runs in this shell, so that the trap knows what to stop.
elapsed=0
time_to_online() {
  local log=$1
  shift
  local start end
  start=$(date +%s%N)
  "$@" >"$log" 2>&1 &
  timed=$!
  until grep -q "Signaling online" "$log" 2>/dev/null; do
    kill -0 "$timed" 2>/dev/null || { echo "helper_start: the program ended early" >&2; cat "$log" >&2; exit 1; }
    sleep 0.005
  done
  end=$(date +%s%N)
  kill -TERM "$timed"
  wait "$timed" 2>/dev/null || true
  timed=
  elapsed=$(( (end - start) / 1000000 ))
}

# Nearest rank.
percentiles() {
  sort -n | awk 'function rank(p) { r = p * NR; return r == int(r) ? r : int(r) + 1 }
    { v[NR] = $1 } END { printf "p50 %d ms, p95 %d ms over %d runs", v[rank(0.5)], v[rank(0.95)], NR }'
}

helper() {
  time_to_online "$work/helper.log" env ZEZUDAZUDO_HELPER_HOME="$work/home" ZEZUDAZUDO_SIGNALING_URL="$url" \
    XDG_CONFIG_HOME="$work/config" "$bin/src/helper/zezudazudo-helper"
  helper_times+=("$elapsed")
}
host() {
  time_to_online "$work/host.log" "$bin/tools/road/tunnel-host" --home "$work/mac" --signal "$url"
  host_times+=("$elapsed")
}

helper_times=() host_times=()
for run in $(seq "$runs"); do
  rm -rf "$work/home" "$work/mac" "$work/config"
  if [ $((run % 2)) = 1 ]; then helper; host; else host; helper; fi
  echo "run $run: helper ${helper_times[-1]} ms, tunnel-host ${host_times[-1]} ms"
done
echo "helper start to online: $(printf '%s\n' "${helper_times[@]}" | percentiles)"
echo "tunnel-host start to online: $(printf '%s\n' "${host_times[@]}" | percentiles)"
