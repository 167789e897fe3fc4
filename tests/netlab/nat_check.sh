#!/usr/bin/env bash
# STUN through each kind of NAT of the lab: coturn's own client and our endpoint both get
# the router's outside address; the NAT check reads equal ports where the router keeps
# them and different ones where it picks them at random, and "no answer" without a server.
#   tests/netlab/nat_check.sh [tunnel-peer program]
# Exits 77 (skipped) without root or the lab's programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab.sh"
lab_require turnserver turnutils_stunclient conntrack
peer=${1:-}

lab_init
lab_build --ctl-nat cone --mac-nat symmetric
lab_coturn_start

# The lab is closed: no link of it shows in the namespace this script runs in, and no host
# has a route but the lab's own.
if ip -o link show | grep -q "$LAB_TAG"; then lab_fail "a lab link is visible outside the lab"; fi
for host in "${LAB_HOSTS[@]}"; do
  if lab_exec "$host" ip -4 route show | grep -vqE '^(default via (10\.[12]\.0\.1|192\.0\.2\.254|198\.51\.100\.254)|10\.[12]\.0\.0/24|192\.0\.2\.0/24|198\.51\.100\.0/24) '; then
    lab_fail "$host has a route outside the lab: $(lab_exec "$host" ip -4 route show)"
  fi
done

# The routers filter by address and port: a mapping lets in only the one remote it was
# made for. (Plain sockets, before any of our code.)
probe=$here/udp_probe.py
lab_spawn inet "$LAB_DIR/probe-listen.log" python3 "$probe" --bind "$LAB_STUN4" --port 5000 --echo \
  --also-from 5001 5002 --wait 20
listener=$LAB_LAST_PID
lab_wait_udp inet 5000
lab_exec ctl python3 "$probe" --port 40000 --send "$LAB_STUN4:5000" hello --wait 2 >"$LAB_DIR/probe-ctl.log"
lab_stop "$listener"
grep -qx "from $LAB_CTL_PUBLIC:40000 hello" "$LAB_DIR/probe-listen.log" ||
  lab_fail "the internet saw: $(cat "$LAB_DIR/probe-listen.log"); the controller: $(cat "$LAB_DIR/probe-ctl.log")"
[ "$(cat "$LAB_DIR/probe-ctl.log")" = "from $LAB_STUN4:5000 hello" ] ||
  lab_fail "the controller got other than the one answer: $(cat "$LAB_DIR/probe-ctl.log")"
lab_note "the controller's router kept port 40000 and let in the answer, nothing from other remotes"

# The router's mapping of the flows to the STUN port: "<inside port> <outside port>" each.
mappings() {
  lab_exec "$1" conntrack -L -p udp --dport "$LAB_STUN_PORT" 2>/dev/null |
    sed -n 's/.*sport=\([0-9]*\) dport=[0-9]* src=.* dport=\([0-9]*\).*/\1 \2/p'
}

# host, router, outside address, whether the router keeps ports
for row in "ctl natc $LAB_CTL_PUBLIC keeps" "mac natm $LAB_MAC_PUBLIC changes"; do
  set -- $row
  host=$1 router=$2 public=$3 ports=$4
  lab_exec "$router" conntrack -F >/dev/null 2>&1 || true
  seen=$(lab_stunclient "$host")
  [ "${seen%:*}" = "$public" ] || lab_fail "$host: coturn's client saw ${seen:-nothing}, expected $public"
  read -r inside outside <<<"$(mappings "$router" | head -1)"
  [ "${seen##*:}" = "$outside" ] || lab_fail "$host: reported port ${seen##*:}, the router mapped to $outside"
  if [ "$ports" = keeps ]; then
    [ "$inside" = "$outside" ] || lab_fail "$host: the router changed port $inside to $outside"
  else
    [ "$inside" != "$outside" ] || lab_fail "$host: the router kept port $inside"
  fi
  lab_note "$host: coturn's client saw $seen (inside port $inside)"

  [ -n "$peer" ] || continue
  lab_exec "$router" conntrack -F >/dev/null 2>&1 || true
  out=$(lab_exec "$host" "$peer" nat --stun "$LAB_STUN4:$LAB_STUN_PORT" 2>&1) || lab_fail "$host: tunnel-peer nat: $out"
  reflexive=$(sed -n 's/^reflexive \([0-9.]*:[0-9]*\)$/\1/p' <<<"$out")
  described=$(sed -n 's/^NAT check, 3 new ports: //p' <<<"$out")
  [ "${reflexive%:*}" = "$public" ] || lab_fail "$host: tunnel-peer nat said: $out"
  # The endpoint's main socket and three fresh ones: four flows, each mapped as the router does.
  count=0
  while read -r inside outside; do
    count=$((count + 1))
    if [ "$ports" = keeps ]; then
      [ "$inside" = "$outside" ] || lab_fail "$host: the router changed port $inside to $outside"
    else
      [ "$inside" != "$outside" ] || lab_fail "$host: the router kept port $inside"
    fi
    grep -q ":$outside\\b" <<<"$reflexive, $described" || lab_fail "$host: mapped port $outside not reported in '$reflexive' / '$described'"
  done < <(mappings "$router")
  [ "$count" = 4 ] || lab_fail "$host: $count flows to the STUN service, expected 4"
  expected="$public:[0-9]+, $public:[0-9]+, $public:[0-9]+"
  [[ "$described" =~ ^$expected$ ]] || lab_fail "$host: NAT check said '$described'"
  lab_note "$host: reflexive $reflexive; NAT check: $described"
done

if [ -n "$peer" ]; then
  lab_coturn_stop
  out=$(lab_exec ctl "$peer" nat --stun "$LAB_STUN4:$LAB_STUN_PORT" 2>&1) || true
  described=$(sed -n 's/^NAT check, 3 new ports: //p' <<<"$out")
  [ "$described" = "no answer, no answer, no answer" ] || lab_fail "without a server the NAT check said '$described'"
  grep -q '^reflexive: Timed out$' <<<"$out" || lab_fail "without a server the reflexive query said: $out"
  lab_note "without a server: $described"
fi
lab_note "the NAT checks passed"
