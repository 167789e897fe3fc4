#!/usr/bin/env bash
# An approval question that is never answered: the host declines by itself after 60 s and
# the controller, which waits up to 70 s after the Mac's "waiting", shows the decline.
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"

start_server
start_host host --approve never
pair_phone

start_controller never connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --approval-timeout 70
# Timed from the Mac's "waiting", which the controller reports when it comes.
wait_for 30 has_line "$E2E_WORK/never.log" "The computer is asking whether to accept" || fail "the Mac did not ask"
asked=$(date +%s%N)
wait "$CONTROLLER_PID" && fail "an unanswered offer connected"
elapsed=$(( ($(date +%s%N) - asked) / 1000000 ))
has_line "$E2E_WORK/never.log" "The computer declined the connection" || fail "no declined text"
[ "$elapsed" -ge 58500 ] && [ "$elapsed" -le 64000 ] || fail "declined after $elapsed ms, not about 60 s"
has_line "$HOST_LOG" "Declined Test Phone" || fail "the host did not log the decline"
say "approval never answered: declined after $elapsed ms: passed"
