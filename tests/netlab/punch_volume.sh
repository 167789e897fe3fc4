#!/usr/bin/env bash
# What punching and spare ports put on the wire, counted by the routers' iptables rules
# (IPv4 total length = 28 + UDP payload): probes 37 bytes, handshake initiations 137,
# relayed keep-alives 55.
#   The Mac's punch towards D = 2 candidates of which P = 1 is public (N = 988 ports
#   around it) with a relay ticket: one tick is D + min(N, 128) + 128 P = 258 probes plus
#   one keep-alive; 12 s are 49 ticks (50 when a tick fires a hair early).
#   A dial that gets no answer in 12 s: 24 rounds of initiations to the Mac's D = 2
#   candidates; from the round at 1 s on, 128 spare sockets probe the P = 1 public one:
#   22 rounds of 128 probes.
#   tests/netlab/punch_volume.sh <tunnel-peer program>
# Exits 77 (skipped) without root or the lab's programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"
source "$here/peers.sh"
LAB_PEER=${1:?tunnel-peer program}
lab_require turnserver conntrack

lab_init
lab_build --ctl-nat symmetric --mac-nat symmetric
lab_coturn_start

probes_from() { lab_count "$1" "$2-probe"; }
count_rules() {
  local router=$1 name=$2
  lab_count_rule "$router" "$name-probe" -i lan -p udp -m length --length 37
  lab_count_rule "$router" "$name-init" -i lan -p udp -m length --length 137
  lab_count_rule "$router" "$name-relay" -i lan -p udp -m length --length 55 -d "$LAB_RELAY4"
  lab_count_rule "$router" "$name-all" -i lan -p udp
}
reset_counts() { lab_exec "$1" iptables -Z FORWARD; }
count_rules natm mac
count_rules natc ctl

# The controller's file as a controller would write it, without a controller behind it:
# the Mac punches towards it and nobody answers.
offer() {
  local dir=$1
  mkdir -p "$dir"
  python3 - "$dir/ctl.json" "$LAB_CTL_HOST4" "$LAB_CTL_PUBLIC" "$LAB_RELAY4" <<'PY'
import base64, json, sys
key = base64.b64encode(bytes(range(1, 33))).decode()
json.dump({"keys": {"signing": key, "agreement": key},
           "candidates": [{"kind": "host", "ip": sys.argv[2], "port": 40000},
                          {"kind": "reflexive", "ip": sys.argv[3], "port": 1500}],
           "relay": {"server": sys.argv[4], "port": 3478, "session": base64.b64encode(bytes(16)).decode()}},
          open(sys.argv[1], "w"))
PY
}

# punch <dir> <seconds>: the Mac answers the file and punches; nobody dials.
punch() {
  lab_exec mac "$LAB_PEER" answer --me "$1/mac.json" --peer "$1/ctl.json" --stun "$(peer_stun)" --punch "$2" \
    --timeout "$(( ${2%.*} + 2 ))" </dev/null >/dev/null 2>"$1/answer.log" || true
}

check() {
  local what=$1 got=$2 expected=$3
  [ "$got" = "$expected" ] || lab_fail "$what: counted $got, expected $expected"
  lab_note "$what: $got"
}

# One tick.
offer "$LAB_DIR/one"
reset_counts natm
punch "$LAB_DIR/one" 0
check "probes of one tick" "$(lab_count natm mac-probe)" 258
check "relay keep-alives of one tick" "$(lab_count natm mac-relay)" 1

# Twelve seconds.
offer "$LAB_DIR/twelve"
reset_counts natm
punch "$LAB_DIR/twelve" 12
probes=$(lab_count natm mac-probe)
relayed=$(lab_count natm mac-relay)
ticks=$((probes / 258))
[ $((ticks * 258)) = "$probes" ] || lab_fail "12 s of punching sent $probes probes, not a whole number of 258-probe ticks"
[ "$ticks" = 49 ] || [ "$ticks" = 50 ] || lab_fail "12 s of punching made $ticks ticks"
check "relay keep-alives of $ticks ticks" "$relayed" "$ticks"
# Besides the probes and keep-alives the Mac sent only its STUN requests (48 bytes).
others=$(( $(lab_count natm mac-all) - probes - relayed ))
[ "$others" -le 3 ] || lab_fail "the Mac sent $others other datagrams while punching"
lab_note "12 s of punching: $ticks ticks of 258 probes and 1 keep-alive"

# A dial that nobody answers.
for router in natc natm; do lab_exec "$router" conntrack -F >/dev/null 2>&1 || true; done
dir=$LAB_DIR/dial
mkdir -p "$dir"
peer_answer "$dir" --punch 0
for i in $(seq 200); do [ -e "$dir/mac.json" ] && break; sleep 0.025; done
reset_counts natc
status=0
peer_dial "$dir" 12 </dev/null || status=$?
lab_stop "$PEER_ANSWER_PID"
[ "$status" != 0 ] || lab_fail "the dial connected through two random-port routers"
check "initiations of an unanswered 12 s dial" "$(lab_count natc ctl-init)" 48
check "spare-port probes of an unanswered 12 s dial" "$(lab_count natc ctl-probe)" $((22 * 128))
grep -qx 'No reply from 2 direct addresses or 128 spare ports' "$dir/dial.log" || lab_fail "$(tail -3 "$dir/dial.log")"
echo "punch_volume: every count matches"
