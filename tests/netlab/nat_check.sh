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
