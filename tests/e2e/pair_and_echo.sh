#!/usr/bin/env bash
# Pairing by link, then a connection for "screen-sharing" that echoes 1 MiB: the bytes
# come back unchanged and both sides log the road's steps in order.
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"

start_server
start_host host --approve accept
mac_id=$(sed -n 's/^Device ID //p' "$HOST_LOG")

pair_phone
has_line "$E2E_WORK/pair.log" "PAIRED $mac_id Test Mac" || fail "pairing did not report the computer's device ID and name"
grep -q '"platform": "mac"' "$E2E_WORK/phone/mac.json" || fail "the kept record has not the platform \"mac\""
phone_id=$(sed -E -n 's/.*"deviceID": *"([a-z2-7]{26})".*/\1/p' "$E2E_WORK/mac/paired-devices.json" | head -n 1)
[ ${#phone_id} = 26 ] || fail "the host stored no paired device"

head -c 1048576 /dev/urandom >"$E2E_WORK/payload"
sum=$(sha256sum "$E2E_WORK/payload" | cut -d' ' -f1)
controller connect connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --service screen-sharing \
  --file "$E2E_WORK/payload" || fail "the echo failed"
has_line "$E2E_WORK/connect.log" "ECHO OK 1048576 bytes sha256 $sum" || fail "the echo does not match the file"
wait_for 10 has_line "$HOST_LOG" "Echoed 1048576 bytes for Test Phone" || fail "the host did not echo every byte"

expect_in_order "$HOST_LOG" "Signaling online" "Paired Test Phone" "Asking whether to accept Test Phone" \
  "Answering ${phone_id:0:6} with " "Accepted " "Echoing the connection of Test Phone (screen-sharing)"
expect_in_order "$E2E_WORK/connect.log" "Signaling connected" "Candidates: reflexive 127.0.0.1:" "The computer accepted" \
  "Mac candidates: host 127.0.0.1:" "Connected " "ECHO OK"
wait_for 5 has_line "$E2E_WORK/connect.log" "NAT check, 3 new ports: " || fail "no NAT check line"
say "pair and echo: passed"
