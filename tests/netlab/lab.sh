# The network lab: a controller host and a Mac host, each behind a router of its own, on
# an "internet" that carries the STUN service and a relay. Sourced by the lab scenarios
# and the lab benchmarks; needs root.
#
#     ctl ── natc ──┐                    ┌── natm ── mac
#   10.1.0.2   192.0.2.1 ── inet ── 198.51.100.1   10.2.0.2
#                      STUN 203.0.113.2, relay 203.0.113.3
#
# IPv6 (2001:db8::/32) is routed without translation; each router lets in only what
# belongs to a flow that started behind it. Public addresses are documentation addresses,
# the hosts' own are private ones (so that a path between them counts as local). Every
# namespace is made here and named "<tag>-<role>"; every link is created inside them, so
# nothing appears in the machine's own namespace and no route leads out of the lab.
# lab_teardown removes it all; lab_init arms it for every way the script may end.

LAB_PREFIX=znl
LAB_HOSTS=(ctl mac natc natm inet)
LAB_PIDS=()
LAB_STUN4=203.0.113.2
LAB_STUN6=2001:db8:113::2
LAB_RELAY4=203.0.113.3
LAB_RELAY_PORT=3478
LAB_STUN_PORT=3478
LAB_CTL_PUBLIC=192.0.2.1
LAB_MAC_PUBLIC=198.51.100.1

lab_note() { printf 'lab: %s\n' "$*" >&2; }
lab_fail() {
  printf 'lab: FAILED: %s\n' "$*" >&2
  exit 1
}

lab_ns() { printf '%s-%s' "$LAB_TAG" "$1"; }
lab_exec() {
  local host=$1
  shift
  ip netns exec "$(lab_ns "$host")" "$@"
}

# Removes the namespaces of earlier runs whose script died without its trap (SIGKILL).
lab_sweep_stale() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${LAB_PREFIX}[0-9]+-" || true); do
    pid=${ns#"$LAB_PREFIX"}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
  done
}

lab_init() {
  LAB_TAG=${LAB_PREFIX}$$
  LAB_DIR=$(mktemp -d "/tmp/${LAB_TAG}.XXXXXX")
  trap lab_teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  lab_sweep_stale
}

# Starts a program in a host's namespace in the background; its pid is kept for the end.
# Sets LAB_LAST_PID.
lab_spawn() {
  local host=$1 log=$2
  shift 2
  ip netns exec "$(lab_ns "$host")" "$@" >"$log" 2>&1 </dev/null &
  LAB_LAST_PID=$!
  LAB_PIDS+=("$LAB_LAST_PID")
}

# Stops one program started by lab_spawn, by its pid; waits at most 3 s before SIGKILL.
lab_stop() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

lab_teardown() {
  local pid host
  for pid in "${LAB_PIDS[@]}"; do lab_stop "$pid"; done
  LAB_PIDS=()
  if [ -n "${LAB_TAG:-}" ]; then
    for host in "${LAB_HOSTS[@]}"; do ip netns del "$(lab_ns "$host")" 2>/dev/null || true; done
  fi
  [ -n "${LAB_DIR:-}" ] && rm -rf "$LAB_DIR"
  LAB_DIR=
}

# One veth pair between two namespaces, made inside the first; offloads off, so that the
# loss rule drops single packets rather than whole segmentation aggregates.
lab_link() {
  local a=$1 ifa=$2 b=$3 ifb=$4
  ip -n "$(lab_ns "$a")" link add "$ifa" type veth peer name "$ifb" netns "$(lab_ns "$b")"
  ip -n "$(lab_ns "$a")" link set "$ifa" up
  ip -n "$(lab_ns "$b")" link set "$ifb" up
  lab_exec "$a" ethtool -K "$ifa" tso off gso off gro off >/dev/null 2>&1 || true
  lab_exec "$b" ethtool -K "$ifb" tso off gso off gro off >/dev/null 2>&1 || true
}

lab_addr() { ip -n "$(lab_ns "$1")" addr add "$3" dev "$2" nodad 2>/dev/null || ip -n "$(lab_ns "$1")" addr add "$3" dev "$2"; }

# lab_nat <router> <mode> <outside if> <inside host address>
#   cone:      MASQUERADE; keeps the inside port, one mapping for all destinations
#   symmetric: MASQUERADE --random-fully; a new random port for every destination
#   fullcone:  cone plus every UDP datagram from outside forwarded to the inside host
lab_nat() {
  local router=$1 mode=$2 wan=$3 inside=$4
  case "$mode" in
    cone) lab_exec "$router" iptables -t nat -A POSTROUTING -o "$wan" -j MASQUERADE ;;
    symmetric) lab_exec "$router" iptables -t nat -A POSTROUTING -o "$wan" -j MASQUERADE --random-fully ;;
    fullcone)
      lab_exec "$router" iptables -t nat -A POSTROUTING -o "$wan" -j MASQUERADE
      lab_exec "$router" iptables -t nat -A PREROUTING -i "$wan" -p udp -j DNAT --to-destination "$inside"
      ;;
    *) lab_fail "unknown NAT mode $mode" ;;
  esac
  # Nothing unsolicited comes in. That includes datagrams to the router itself: accepted,
  # each would leave a connection entry behind that takes the port an inside host's first
  # datagram to that sender would have kept (a peer punching from outside does exactly
  # that), so the router would map it elsewhere. Home routers drop them as well.
  lab_exec "$router" iptables -A INPUT -i "$wan" -m conntrack --ctstate NEW -j DROP
  lab_exec "$router" iptables -A FORWARD -i "$wan" -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  [ "$mode" = fullcone ] && lab_exec "$router" iptables -A FORWARD -i "$wan" -m conntrack --ctstate DNAT -j ACCEPT
  lab_exec "$router" iptables -A FORWARD -i "$wan" -j DROP
  lab_exec "$router" ip6tables -A FORWARD -i "$wan" -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  lab_exec "$router" ip6tables -A FORWARD -i "$wan" -j DROP
}

# Replaces a router's translation rule; with conntrack flushed, every flow gets a new mapping.
lab_nat_swap() {
  local router=$1 mode=$2 wan=${3:-wan}
  lab_exec "$router" iptables -t nat -F POSTROUTING
  case "$mode" in
    cone) lab_exec "$router" iptables -t nat -A POSTROUTING -o "$wan" -j MASQUERADE ;;
    symmetric) lab_exec "$router" iptables -t nat -A POSTROUTING -o "$wan" -j MASQUERADE --random-fully ;;
    *) lab_fail "cannot swap to $mode" ;;
  esac
  lab_exec "$router" conntrack -F >/dev/null 2>&1 || true
}

# lab_build [--ctl-nat MODE] [--mac-nat MODE] [--families 4|6|46] [--lan]
#   --lan puts the Mac on the controller's LAN (10.1.0.3 behind natc), natm stays unused.
lab_build() {
  local ctlnat=cone macnat=cone families=4 lan=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --ctl-nat) ctlnat=$2; shift 2 ;;
      --mac-nat) macnat=$2; shift 2 ;;
      --families) families=$2; shift 2 ;;
      --lan) lan=1; shift ;;
      *) lab_fail "lab_build: unknown option $1" ;;
    esac
  done
  local host
  for host in "${LAB_HOSTS[@]}"; do
    ip netns add "$(lab_ns "$host")"
    ip -n "$(lab_ns "$host")" link set lo up
    lab_exec "$host" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  done
  lab_exec inet sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  lab_exec natc sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  lab_exec natm sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  lab_link natc wan inet toc
  lab_link natm wan inet tom
  lab_link ctl eth natc lan
  if [ "$lan" = 1 ]; then
    # natc's LAN becomes a bridge with both hosts on it.
    ip -n "$(lab_ns natc)" link set lan down
    ip -n "$(lab_ns natc)" link add lanbr type bridge
    ip -n "$(lab_ns natc)" link set lan master lanbr
    lab_link mac eth natc lanm
    ip -n "$(lab_ns natc)" link set lanm master lanbr
    ip -n "$(lab_ns natc)" link set lan up
    ip -n "$(lab_ns natc)" link set lanbr up
    LAB_CTL_LAN_IF=lanbr
  else
    lab_link mac eth natm lan
    LAB_CTL_LAN_IF=lan
  fi

  # The internet: both routers' outside segments and the services on its loopback.
  lab_addr inet lo "$LAB_STUN4/32"
  lab_addr inet lo "$LAB_RELAY4/32"
  lab_addr inet lo "$LAB_STUN6/128"
  lab_addr inet toc 192.0.2.254/24
  lab_addr inet tom 198.51.100.254/24
  lab_addr inet toc 2001:db8:1::fe/64
  lab_addr inet tom 2001:db8:2::fe/64
  ip -n "$(lab_ns inet)" -6 route add 2001:db8:c::/64 via 2001:db8:1::1
  ip -n "$(lab_ns inet)" -6 route add 2001:db8:d::/64 via 2001:db8:2::1

  lab_addr natc wan "$LAB_CTL_PUBLIC/24"
  lab_addr natc wan 2001:db8:1::1/64
  ip -n "$(lab_ns natc)" route add default via 192.0.2.254
  ip -n "$(lab_ns natc)" -6 route add default via 2001:db8:1::fe
  lab_addr natc "$LAB_CTL_LAN_IF" 10.1.0.1/24
  lab_addr natc "$LAB_CTL_LAN_IF" 2001:db8:c::1/64

  lab_addr natm wan "$LAB_MAC_PUBLIC/24"
  lab_addr natm wan 2001:db8:2::1/64
  ip -n "$(lab_ns natm)" route add default via 198.51.100.254
  ip -n "$(lab_ns natm)" -6 route add default via 2001:db8:2::fe

  local macnet=10.2.0 mac6=2001:db8:d macrouter=natm
  if [ "$lan" = 1 ]; then
    macnet=10.1.0 mac6=2001:db8:c macrouter=natc
    LAB_MAC_HOST4=10.1.0.3
    LAB_MAC_HOST6=2001:db8:c::3
  else
    lab_addr natm lan 10.2.0.1/24
    lab_addr natm lan 2001:db8:d::1/64
    LAB_MAC_HOST4=10.2.0.2
    LAB_MAC_HOST6=2001:db8:d::2
  fi
  LAB_CTL_HOST4=10.1.0.2
  LAB_CTL_HOST6=2001:db8:c::2

  case "$families" in *4*)
    lab_addr ctl eth "$LAB_CTL_HOST4/24"
    ip -n "$(lab_ns ctl)" route add default via 10.1.0.1
    lab_addr mac eth "$LAB_MAC_HOST4/24"
    ip -n "$(lab_ns mac)" route add default via "$macnet.1"
    ;;
  esac
  case "$families" in *6*)
    lab_addr ctl eth "$LAB_CTL_HOST6/64"
    ip -n "$(lab_ns ctl)" -6 route add default via 2001:db8:c::1
    lab_addr mac eth "$LAB_MAC_HOST6/64"
    ip -n "$(lab_ns mac)" -6 route add default via "$mac6::1"
    ;;
  esac

  lab_nat natc "$ctlnat" wan "$LAB_CTL_HOST4"
  [ "$lan" = 1 ] || lab_nat natm "$macnat" wan "$LAB_MAC_HOST4"
  LAB_FAMILIES=$families
}

# Loss on the internet, each direction: the statistic match drops single packets.
lab_loss() {
  lab_exec inet iptables -I FORWARD 1 -m statistic --mode random --probability "$1" -j DROP
}

# Delay on the internet, each direction, by a user-space program over NFQUEUE (there is no
# netem here). lab_delay <ms> <netlab_delay program>
lab_delay() {
  local ms=$1 program=$2
  lab_spawn inet "$LAB_DIR/delay.log" "$program" --queue 5 --delay-ms "$ms"
  LAB_DELAY_PID=$LAB_LAST_PID
  sleep 0.3
  kill -0 "$LAB_DELAY_PID" 2>/dev/null || lab_fail "the delay program did not start: $(cat "$LAB_DIR/delay.log")"
  lab_exec inet iptables -A FORWARD -j NFQUEUE --queue-num 5
  lab_exec inet ip6tables -A FORWARD -j NFQUEUE --queue-num 5
}

# A rate limit on the internet's two links, each direction: lab_rate 100mbit
lab_rate() {
  local dev
  for dev in toc tom; do
    lab_exec inet tc qdisc add dev "$dev" root tbf rate "$1" burst 32k limit 600k
  done
}

# coturn on the internet as the STUN service, IPv4 and IPv6, port 3478.
lab_coturn_start() {
  local dir=$LAB_DIR/coturn
  mkdir -p "$dir"
  lab_spawn inet "$dir/log" turnserver -n --stun-only --no-cli --no-tls --no-dtls --no-rfc5780 \
    -L "$LAB_STUN4" -L "$LAB_STUN6" -p "$LAB_STUN_PORT" --pidfile "$dir/pid" --userdb "$dir/db" \
    --log-file stdout --simple-log
  LAB_COTURN_PID=$LAB_LAST_PID
  lab_wait_udp inet "$LAB_STUN_PORT"
}

# Waits until something in a host listens on a UDP port (of one address, if given).
lab_wait_udp() {
  local i filter="sport = :$2"
  [ -n "${3:-}" ] && filter="src $3:$2"
  for i in $(seq 200); do
    lab_exec "$1" ss -Hlun "$filter" | grep -q . && return 0
    sleep 0.025
  done
  lab_fail "nothing listens on UDP port $2 in $1"
}

# The relay on the internet, at its own address on the STUN port.
lab_relay_start() {
  lab_spawn inet "$LAB_DIR/relay.log" python3 "$(dirname "${BASH_SOURCE[0]}")/udp_relay.py" --bind "$LAB_RELAY4" \
    --port "$LAB_RELAY_PORT"
  lab_wait_udp inet "$LAB_RELAY_PORT" "$LAB_RELAY4"
}

lab_coturn_stop() {
  [ -n "${LAB_COTURN_PID:-}" ] && lab_stop "$LAB_COTURN_PID"
  LAB_COTURN_PID=
}

# coturn's own client, from a host: prints the reflexive address it was told ("a.b.c.d:p").
lab_stunclient() {
  local host=$1 server=${2:-$LAB_STUN4}
  lab_exec "$host" timeout 10 turnutils_stunclient -p "$LAB_STUN_PORT" "$server" 2>&1 |
    sed -n 's/.*UDP reflexive addr: *\([^ ]*\).*/\1/p' | head -1
}

# Packets a router forwarded that match an iptables rule added by lab_count_rule.
#   lab_count_rule <router> <name> <iptables match...>   then   lab_count <router> <name>
lab_count_rule() {
  local router=$1 name=$2
  shift 2
  lab_exec "$router" iptables -I FORWARD 1 "$@" -m comment --comment "count-$name"
}
lab_count() {
  lab_exec "$1" iptables -L FORWARD -v -x -n | awk -v c="count-$2" '$0 ~ c {print $1; exit}'
}

# Percentile of the numbers on standard input: lab_percentile 50
lab_percentile() {
  sort -n | awk -v p="$1" '{v[NR] = $1} END {if (NR == 0) {print "-"; exit} i = int((p / 100) * NR + 0.999999); if (i < 1) i = 1; if (i > NR) i = NR; print v[i]}'
}

# Lets TCP to one port of a router's outside address through to its inside host, so that
# a TCP baseline (iperf3) can take the same path as the tunnel.
lab_forward_tcp() { lab_forward "$1" tcp "$2" "$3"; }
# The same for any protocol: lab_forward <router> <tcp|udp> <port> <inside address>
lab_forward() {
  local router=$1 protocol=$2 port=$3 inside=$4
  lab_exec "$router" iptables -t nat -A PREROUTING -i wan -p "$protocol" --dport "$port" -j DNAT --to-destination "$inside"
  lab_exec "$router" iptables -I FORWARD 1 -i wan -p "$protocol" --dport "$port" -m conntrack --ctstate DNAT -j ACCEPT
}

# One iperf3 run from the controller to the Mac's public address (after lab_forward_tcp):
# prints "<Mbit/s received> <mean RTT ms>". lab_iperf <seconds> <cubic|bbr> <port>
lab_iperf() {
  local seconds=$1 congestion=$2 port=$3 json=$LAB_DIR/iperf.json
  lab_exec ctl iperf3 -c "$LAB_MAC_PUBLIC" -p "$port" -t "$seconds" -C "$congestion" -J >"$json" 2>/dev/null || true
  python3 - "$json" <<'PY'
import json, sys
try:
    end = json.load(open(sys.argv[1]))["end"]
    rtt = end["streams"][0]["sender"].get("mean_rtt", 0) / 1000
    print(f'{end["sum_received"]["bits_per_second"] / 1e6:.2f} {rtt:.1f}')
except Exception as error:
    print(f"failed ({error})")
PY
}

# Skips the whole script (exit 77) when it cannot build the lab here.
lab_require() {
  local program
  if [ "$(id -u)" -ne 0 ]; then
    echo "lab: skipped, needs root" >&2
    exit 77
  fi
  for program in ip iptables ip6tables ethtool "$@"; do
    command -v "$program" >/dev/null 2>&1 || { echo "lab: skipped, $program is not installed" >&2; exit 77; }
  done
}
