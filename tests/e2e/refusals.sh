#!/usr/bin/env bash
# Offers that end without a tunnel, each with the text the controller shows: declined
# after one question, a failed service check for "capture", and the Mac offline.
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"

start_server
start_host host
pair_phone
stop "$HOST_PID"

connect() { controller "$1" connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" "${@:2}"; }

start_host declining --approve decline
connect declined && fail "a declined offer connected"
has_line "$E2E_WORK/declined.log" "The computer declined the connection" || fail "no declined text"
[ "$(count_lines "$E2E_WORK/declined.log" "The computer is asking whether to accept")" = 1 ] \
  || fail "the Mac did not ask exactly once"
wait_for 5 has_line "$HOST_LOG" "Declined Test Phone" || fail "the host did not log the decline"
stop "$HOST_PID"

start_host capture --refuse-capture
connect capture --service capture && fail "capture connected without its permission"
has_line "$E2E_WORK/capture.log" "The computer can't provide this service: needs-screen-recording" \
  || fail "no needs-screen-recording text"
has_line "$E2E_WORK/capture.log" "The computer is asking" && fail "the Mac asked although the service check failed"
wait_for 5 has_line "$HOST_LOG" "Refused Test Phone: needs-screen-recording" || fail "the host did not log the refusal"
stop "$HOST_PID"

connect offline && fail "an offline Mac connected"
has_line "$E2E_WORK/offline.log" "The Mac is not online" || fail "no offline text"
say "refusals: passed"
