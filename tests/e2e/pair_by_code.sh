#!/usr/bin/env bash
# Pairing by code: the host publishes a code for its invitation, the controller looks the
# code up and pairs with the link it gets; the used link is then refused.
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"

start_server
start_host host
wait_for 10 test -s "$E2E_WORK/mac/code.txt" || fail "the host published no pairing code"
code=$(cat "$E2E_WORK/mac/code.txt")
[[ "$code" =~ ^[0-9]{9}$ ]] || fail "\"$code\" is not a nine-digit code"

controller lookup lookup --signal "$SERVER_URL" --code "${code:0:3} ${code:3:3}-${code:6:3}" || fail "the lookup failed"
tail -n 1 "$E2E_WORK/lookup.log" >"$E2E_WORK/looked-up.txt"
cmp -s "$E2E_WORK/looked-up.txt" "$E2E_WORK/mac/invitation.txt" || fail "the lookup gave another link"

controller pair pair --home "$E2E_WORK/phone" --link-file "$E2E_WORK/looked-up.txt" --name "Code Phone" \
  || fail "pairing with the looked-up link failed"
has_line "$E2E_WORK/pair.log" "PAIRED " || fail "no PAIRED line"
wait_for 5 has_line "$HOST_LOG" "Paired Code Phone" || fail "the host did not log the pairing"

if controller again pair --home "$E2E_WORK/phone" --link-file "$E2E_WORK/looked-up.txt" --name "Code Phone"; then
  fail "the used link paired again"
fi
has_line "$E2E_WORK/again.log" "Signaling: invalid-invitation" || fail "the used link was not refused as invalid"
say "pair by code: passed"
