#!/usr/bin/env bash
# The signaling server goes away during a live transfer: the tunnel carries on untouched,
# the host logs in again once the server is back, and a new connection works.
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"

start_server
start_host host
pair_phone

# 8 MiB spread over 8 s, so that the transfer outlasts the outage.
start_controller during connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --bytes 8388608 --duration 8
wait_for 20 has_line "$E2E_WORK/during.log" "Connected over" || fail "the transfer did not start"

stop "$SERVER_PID"
wait_for 10 has_line "$HOST_LOG" "Signaling closed: " || fail "the host did not notice the outage"
sleep 2
start_server "$SERVER_PORT" "$SERVER_UDP_PORT"
kill -0 "$CONTROLLER_PID" 2>/dev/null || fail "the transfer ended before the server came back: no outage was crossed"
online_again() { [ "$(count_lines "$HOST_LOG" "Signaling online")" -ge 2 ]; }
wait_for 30 online_again || fail "the host did not log in again"

wait "$CONTROLLER_PID" || fail "the transfer failed during the outage"
has_line "$E2E_WORK/during.log" "ECHO OK 8388608 bytes" || fail "the transfer's echo does not match"
grep -q "Path " "$E2E_WORK/during.log" && fail "the tunnel changed its path during the outage"

controller after connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --bytes 65536 \
  || fail "a new connection after the outage failed"
has_line "$E2E_WORK/after.log" "ECHO OK 65536 bytes" || fail "no echo after the outage"
say "signaling outage: passed"
