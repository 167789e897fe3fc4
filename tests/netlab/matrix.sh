#!/usr/bin/env bash
# One row of the NAT matrix: a controller dials a Mac through the lab, again and again on
# fresh endpoints and fresh NAT state, and each outcome is checked; the time to connect is
# reported as p50 and p90.
#   tests/netlab/matrix.sh <row> <runs> <tunnel-peer program>
# rows:
#   cone       both routers keep ports: connected every time, route internet
#   spare      the controller's router picks random ports: connected in at least 9 of 10
#              within 12 s through a spare port, with one spare socket kept and the rest closed
#   symmetric  both pick random ports: the dial fails with the "No reply from" line
#   relay      both pick random ports, and the controller also dials through the relay on
#              the internet (the Mac keeps its end open while it punches): route relay
#   lan        both hosts on one LAN: route local
#   ipv6       IPv6 only: route ipv6
# Exits 77 (skipped) without root or the lab's programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"
source "$here/peers.sh"
row=${1:?row}
runs=${2:-10}
LAB_PEER=${3:?tunnel-peer program}
lab_require turnserver conntrack ss

lab_init
case "$row" in
  cone) lab_build --ctl-nat cone --mac-nat cone ;;
  spare) lab_build --ctl-nat symmetric --mac-nat cone ;;
  symmetric | relay) lab_build --ctl-nat symmetric --mac-nat symmetric ;;
  lan) lab_build --lan ;;
  ipv6) lab_build --families 6; PEER_STUN=[$LAB_STUN6] ;;
  *) lab_fail "unknown row $row" ;;
esac
lab_coturn_start
dial_options=()
if [ "$row" = relay ]; then
  lab_relay_start
  dial_options=(--relay "$LAB_RELAY4:$LAB_RELAY_PORT")
fi

input=$LAB_DIR/input
head -c 200000 /dev/urandom >"$input"
# The dial's time-out counts from its start, so it also covers the exchange of the files.
timeout=12
connected=0
times=()
for run in $(seq "$runs"); do
  dir=$LAB_DIR/run$run
  mkdir -p "$dir"
  for router in natc natm; do lab_exec "$router" conntrack -F >/dev/null 2>&1 || true; done
  peer_answer "$dir"
  status=0
  sockets=""
  snapshot=""
  # In the spare row the input ends once the dialer's sockets have been looked at (5 s after
  # the file at most), so that it is still connected for that look; elsewhere the file is all.
  # The gate is open before the file goes, so that a word written early waits there.
  gate=$dir/gate
  mkfifo "$gate"
  {
    exec 8<>"$gate"
    cat "$input"
    [ "$row" != spare ] || read -r -t 5 _ <&8 || true
  } | peer_dial "$dir" "$timeout" "${dial_options[@]}" &
  dialer=$!
  for i in $(seq 300); do peer_connected "$dir" && break; kill -0 $dialer 2>/dev/null || break; sleep 0.05; done
  if [ "$row" = spare ] && peer_connected "$dir"; then
    # One look at the sockets, so that the process and its count come from the same moment.
    for i in $(seq 40); do
      snapshot=$(lab_exec ctl ss -Hunap)
      pid=$(sed -n 's/.*"tunnel-peer",pid=\([0-9]*\).*/\1/p' <<<"$snapshot" | head -1)
      [ -n "$pid" ] && break
      sleep 0.05
    done
    [ -n "$pid" ] || lab_fail "run $run: no tunnel-peer socket in the controller: $snapshot"
    sockets=$(grep -c "pid=$pid," <<<"$snapshot" || true)
    soft=$(awk '/Max open files/ {print $4}' "/proc/$pid/limits")
    hard=$(awk '/Max open files/ {print $5}' "/proc/$pid/limits")
    want=$(( hard < 4096 ? hard : 4096 ))
    [ "$soft" -ge "$want" ] || lab_fail "run $run: open-files limit $soft, expected at least $want"
    # Opened for reading and writing, so that it cannot block on a reader that has gone.
    echo looked 1<>"$gate"
  fi
  wait $dialer || status=$?
  # A dial that ended well has had the Mac's end of the stream, written after all it received.
  lab_stop "$PEER_ANSWER_PID"
  route=$(peer_route "$dir")
  seconds=$(peer_connect_time "$dir")
  case "$row" in
    symmetric)
      [ "$status" != 0 ] || lab_fail "run $run: the dial connected ($route)"
      grep -qx 'No reply from [0-9]* direct addresses or 128 spare ports' "$dir/dial.log" ||
        lab_fail "run $run: no \"No reply from\" line: $(tail -3 "$dir/dial.log")"
      grep -qx 'tunnel-peer: No network path to the Mac' "$dir/dial.log" ||
        lab_fail "run $run: $(tail -1 "$dir/dial.log")"
      lab_note "run $run: $(grep '^No reply from' "$dir/dial.log")"
      continue
      ;;
  esac
  if [ "$status" != 0 ] || [ -z "$seconds" ]; then
    [ "$row" = spare ] || lab_fail "run $run: not connected: $(tail -3 "$dir/dial.log")"
    lab_note "run $run: not connected: $(tail -1 "$dir/dial.log")"
    continue
  fi
  peer_same_bytes "$input" "$dir/received" || lab_fail "run $run: the Mac received other bytes"
  expected=$(case "$row" in cone) echo internet ;; spare) echo sparePort ;; lan) echo local ;; ipv6) echo ipv6 ;;
               relay) echo relay ;; esac)
  if [ "$row" = spare ] && [ "$route" = internet ]; then
    # The Mac's punch to random ports can land on the mapping of the dialer's main socket;
    # the spare sockets are then closed at once.
    [ -z "$sockets" ] || [ "$sockets" = 1 ] || lab_fail "run $run: the dialer holds $sockets UDP sockets, expected 1: $snapshot"
    connected=$((connected + 1))
    times+=("$seconds")
    lab_note "run $run: connected in $seconds s, route internet through the main socket's mapping"
    continue
  fi
  [ "$route" = "$expected" ] || lab_fail "run $run: route $route, expected $expected"
  if [ "$row" = spare ]; then
    # The main socket and the one spare socket that carries the session.
    [ -z "$sockets" ] || [ "$sockets" = 2 ] || lab_fail "run $run: the dialer holds $sockets UDP sockets, expected 2: $snapshot"
    grep -qx 'No answer yet: probing from 128 spare ports' "$dir/dial.log" || lab_fail "run $run: spare ports not opened"
    grep -q '^Spare port reached by ' "$dir/dial.log" || lab_fail "run $run: no spare port reached"
    awk -v s="$seconds" -v t="$timeout" 'BEGIN {exit !(s <= t)}' || { lab_note "run $run: connected after $seconds s"; continue; }
  fi
  connected=$((connected + 1))
  times+=("$seconds")
  lab_note "run $run: connected in $seconds s, route $route"
done

if [ "$row" != symmetric ]; then
  need=$runs
  [ "$row" = spare ] && need=$(( (runs * 9 + 9) / 10 ))
  p50=$(printf '%s\n' "${times[@]}" | lab_percentile 50)
  p90=$(printf '%s\n' "${times[@]}" | lab_percentile 90)
  echo "matrix $row: connected $connected of $runs, time to connect p50 ${p50} s, p90 ${p90} s"
  [ "$connected" -ge "$need" ] || lab_fail "$row: connected $connected of $runs, expected at least $need"
else
  echo "matrix $row: $runs of $runs dials failed as expected"
fi
