#!/usr/bin/env bash
# The real helper with the home override and its automation hooks, against the test
# signaling server: a controller pairs from "invitation.txt", connects with no service and
# its 1 MiB comes back unchanged through the bridge and a TCP echo standing in for the VNC
# server; the store lists the controller and its last connection. A reset of the stand-in
# reaches the controller as a reset. A transfer outlives an
# outage of the signaling server. A second launch hands over and ends at once; SIGTERM ends
# the helper with status 0.
source "$(dirname "$0")/lib.sh"
e2e_private_network "$@"
HELPER=$ZEZ_BIN/src/helper/zezudazudo-helper

start_server

python3 - "$E2E_WORK/echo.port" >"$E2E_WORK/echo.log" 2>&1 <<'PY' &
import socket, struct, sys, threading
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
open(sys.argv[1], "w").write(str(server.getsockname()[1]))
def echo(connection):
    while True:
        data = connection.recv(65536)
        if not data:
            break
        if data.startswith(b"RESET"):
            # A server that fails: the close sends a reset rather than the end of its data.
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            break
        connection.sendall(data)
    connection.close()
while True:
    connection, _ = server.accept()
    threading.Thread(target=echo, args=(connection,), daemon=True).start()
PY
E2E_PIDS+=("$!")
wait_for 30 test -s "$E2E_WORK/echo.port" || fail "the echo server did not start"

mkdir -p "$E2E_WORK/config"
# Run in a subshell, which it replaces: the id is the helper's time limit, which passes a
# signal on and ends with the helper's status.
run_helper() {
  exec env ZEZUDAZUDO_HELPER_HOME="$E2E_WORK/mac" ZEZUDAZUDO_SIGNALING_URL="$SERVER_URL" \
    ZEZUDAZUDO_AUTO_ANSWER=accept ZEZUDAZUDO_WRITE_INVITATION= ZEZUDAZUDO_TARGET_PORT="$(cat "$E2E_WORK/echo.port")" \
    XDG_CONFIG_HOME="$E2E_WORK/config" timeout -k 30 300 "$HELPER" "$@"
}
(run_helper) >"$E2E_WORK/helper.log" 2>&1 &
HELPER_PID=$!
E2E_PIDS+=("$HELPER_PID")
wait_for 30 test -s "$E2E_WORK/mac/invitation.txt" || fail "the helper did not come online"
[ "$(stat -c %a "$E2E_WORK/mac")" = 700 ] || fail "the store folder is not mode 700"

pair_phone
stored_devices "$E2E_WORK/mac/paired-devices.json" 1 || fail "the helper stored no paired device"
phone_id=$(sed -E -n 's/.*"deviceID":"([a-z2-7]{26})".*/\1/p' "$E2E_WORK/mac/paired-devices.json" | head -n 1)
[ ${#phone_id} = 26 ] || fail "the helper stored no paired device"

head -c 1048576 /dev/urandom >"$E2E_WORK/payload"
sum=$(sha256sum "$E2E_WORK/payload" | cut -d' ' -f1)
controller connect connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --file "$E2E_WORK/payload" \
  || fail "the echo through the bridge failed"
has_line "$E2E_WORK/connect.log" "ECHO OK 1048576 bytes sha256 $sum" || fail "the echo does not match the file"
wait_for 10 grep -q "\"lastConnected\":{\"$phone_id\":" "$E2E_WORK/mac/device-settings.json" \
  || fail "no last connection recorded"
[ "$(stat -c %a "$E2E_WORK/mac/paired-devices.json")" = 600 ] || fail "paired-devices.json is not mode 600"

# The VNC server fails rather than finishing: the controller sees the tunnel reset, not an
# end of stream that would say the server had sent all it had.
printf 'RESET' >"$E2E_WORK/reset.bin"
controller reset connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --file "$E2E_WORK/reset.bin" &&
  fail "a connection whose server reset ended well"
has_line "$E2E_WORK/reset.log" "The tunnel closed" || fail "the controller did not see the server's reset"
has_line "$E2E_WORK/helper.log" "Zezudazudo Helper: starting the tunnel host" || fail "no start line"

# The signaling server goes away during a live transfer and comes back: the transfer
# carries on and the helper logs in again.
start_controller during connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --bytes 8388608 --duration 15
wait_for 20 has_line "$E2E_WORK/during.log" "Connected over" || fail "the transfer did not start"
stop "$SERVER_PID"
wait_for 10 has_line "$E2E_WORK/helper.log" "Signaling closed: " || fail "the helper did not notice the outage"
sleep 2
start_server "$SERVER_PORT" "$SERVER_UDP_PORT"
kill -0 "$CONTROLLER_PID" 2>/dev/null || fail "the transfer ended before the server came back"
online_again() { [ "$(count_lines "$E2E_WORK/helper.log" "Signaling online")" -ge 2 ]; }
wait_for 30 online_again || fail "the helper did not log in again"
wait "$CONTROLLER_PID" || fail "the transfer failed during the outage"
has_line "$E2E_WORK/during.log" "ECHO OK 8388608 bytes" || fail "the transfer's echo does not match"

(run_helper) >"$E2E_WORK/second.log" 2>&1 || fail "a second launch did not end with status 0"
kill -0 "$HELPER_PID" || fail "the second launch ended the first"

kill -TERM "$HELPER_PID"
status=0
wait "$HELPER_PID" || status=$?
[ "$status" = 0 ] || fail "SIGTERM ended the helper with status $status"
say "helper bridge: passed"
