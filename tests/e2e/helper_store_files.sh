#!/usr/bin/env bash
# The helper's store folder against other users and damaged files, headless. A folder that
# others may read is made private, and the pairing link and code in it are for the user
# alone. A FIFO, a link to /dev/zero or a 64 MiB array as paired-devices.json neither holds
# up the start nor costs memory: the helper comes online with no device and keeps the file
# aside, as it was, when a phone pairs, as it does with one that does not decode; nor does
# a 100 GiB sparse device-settings.json hold up the start. The log names each such file and
# why it is not read. Each reason to stay offline is in the log: an identity of the wrong
# size or a folder in its place, a home that is a file or a link, a signaling address that
# does not parse.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
e2e_private_network "$@"
unset DISPLAY WAYLAND_DISPLAY
export XDG_RUNTIME_DIR=$E2E_WORK/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

start_server

# helper_process: the helper itself, which its time limit runs as a child.
helper_process() { local pid; read -r pid _ <"/proc/$HELPER_PID/task/$HELPER_PID/children"; echo "$pid"; }
# peak_memory_mb: the helper's largest resident size so far.
peak_memory_mb() { awk '/^VmHWM:/ { print int($2 / 1024) }' "/proc/$(helper_process)/status"; }
mode() { stat -c %a "$1"; }
online_within() {
  local home=$1 seconds=$2
  wait_for "$seconds" test -s "$home/invitation.txt"
}

# A folder that exists at 0755: private once the helper has started, and so are the files.
mkdir -p -m 755 "$E2E_WORK/mac"
start_helper plain "$E2E_WORK/mac"
[ "$(mode "$E2E_WORK/mac")" = 700 ] || fail "the store folder is mode $(mode "$E2E_WORK/mac"), not 700"
[ "$(mode "$E2E_WORK/mac/invitation.txt")" = 600 ] || fail "invitation.txt is mode $(mode "$E2E_WORK/mac/invitation.txt")"
wait_for 20 test -s "$E2E_WORK/mac/code.txt" || fail "the helper wrote no pairing code"
[ "$(mode "$E2E_WORK/mac/code.txt")" = 600 ] || fail "code.txt is mode $(mode "$E2E_WORK/mac/code.txt")"
baseline=$(peak_memory_mb)
stop "$HELPER_PID"

# One store file that is not one: the helper logs LOGGED, with the file's path, and KEPT
# holds what was there once a phone has paired.
damaged() {
  local name=$1 make=$2 kept=$3 logged=$4
  local home=$E2E_WORK/$name
  mkdir -p -m 700 "$home"
  (cd "$home" && eval "$make") || fail "$name: could not make the file"
  local started
  started=$(date +%s)
  background "$name" env ZEZUDAZUDO_HELPER_HOME="$home" ZEZUDAZUDO_SIGNALING_URL="$SERVER_URL" \
    ZEZUDAZUDO_WRITE_INVITATION= XDG_CONFIG_HOME="$E2E_WORK/config-$name" "$HELPER" --login-item
  HELPER_PID=$LAST_PID
  online_within "$home" 15 || fail "$name: the helper did not come online"
  local peak
  peak=$(peak_memory_mb)
  [ "$peak" -lt $(( baseline + 64 )) ] || fail "$name: the helper took $peak MiB, $baseline MiB without it"
  say "$name: online in $(( $(date +%s) - started )) s at $peak MiB ($baseline MiB with a plain store)"
  has_line "$E2E_WORK/$name.log" "Zezudazudo Helper: ${logged//HOME/$home}" || fail "$name: the log does not say why"
  controller "pair-$name" pair --home "$E2E_WORK/phone-$name" --link-file "$home/invitation.txt" --name "Test Phone" \
    || fail "$name: pairing failed"
  stored_devices "$home/paired-devices.json" 1 || fail "$name: the paired phone was not stored"
  [ -f "$home/paired-devices.json" ] && [ ! -L "$home/paired-devices.json" ] || fail "$name: no regular file written"
  (cd "$home" && eval "$kept") || fail "$name: the file was not kept aside as it was"
  stop "$HELPER_PID"
}
devices="The paired devices are not read: HOME/paired-devices.json"
damaged fifo 'mkfifo paired-devices.json' 'test -p paired-devices.json.damaged' \
  "$devices is a FIFO; it is moved aside when they are next saved"
damaged zero 'ln -s /dev/zero paired-devices.json' '[ "$(readlink paired-devices.json.damaged)" = /dev/zero ]' \
  "$devices is a device; it is moved aside when they are next saved"
damaged large "python3 -c 'import sys; sys.stdout.write(\"[\" + \"0,\" * (32 * 1024 * 1024 - 1) + \"0]\")' >paired-devices.json" \
  '[ "$(stat -c %s paired-devices.json.damaged)" -ge 67108864 ]' "$devices holds 67108865 bytes, more than 16777216;"
damaged broken "printf '[{' >paired-devices.json" '[ "$(cat paired-devices.json.damaged)" = "[{" ]' \
  "$devices does not decode: "
# Only a change of the settings replaces their file; pairing leaves it as it is.
damaged sparse 'truncate -s 100G device-settings.json' '[ "$(stat -c %s device-settings.json)" = 107374182400 ]' \
  "The device settings are not read: HOME/device-settings.json holds 107374182400 bytes, more than 16777216;"

# One reason to stay offline: the helper says so in its log, and keeps running.
offline() {
  local name=$1 home=$2 url=$3 text=$4
  background "$name" env ZEZUDAZUDO_HELPER_HOME="$home" ZEZUDAZUDO_SIGNALING_URL="$url" \
    XDG_CONFIG_HOME="$E2E_WORK/config-$name" "$HELPER" --login-item
  HELPER_PID=$LAST_PID
  wait_for 15 has_line "$E2E_WORK/$name.log" "$text" || fail "$name: no \"$text\" in the log"
  kill -0 "$HELPER_PID" || fail "$name: the helper ended"
  stop "$HELPER_PID"
}
mkdir -p -m 700 "$E2E_WORK/short" "$E2E_WORK/folder/identity"
head -c 10 /dev/urandom >"$E2E_WORK/short/identity"
touch "$E2E_WORK/a-file"
mkdir -p -m 755 "$E2E_WORK/elsewhere"
ln -s "$E2E_WORK/elsewhere" "$E2E_WORK/link"
offline short "$E2E_WORK/short" "$SERVER_URL" \
  "Zezudazudo Helper: offline: The device key in $E2E_WORK/short/identity holds 10 bytes, not 64"
offline folder "$E2E_WORK/folder" "$SERVER_URL" \
  "Zezudazudo Helper: offline: The device key in $E2E_WORK/folder/identity is a folder"
offline file "$E2E_WORK/a-file" "$SERVER_URL" "Zezudazudo Helper: offline: The store folder $E2E_WORK/a-file cannot be made"
offline link "$E2E_WORK/link" "$SERVER_URL" \
  "Zezudazudo Helper: offline: The store folder $E2E_WORK/link is a symbolic link: the helper does not use it"
[ -z "$(ls -A "$E2E_WORK/elsewhere")" ] && [ "$(mode "$E2E_WORK/elsewhere")" = 755 ] \
  || fail "the helper wrote into the folder that its home links to"
offline address "$E2E_WORK/address" "ftp://127.0.0.1/zezudazudo/signal" \
  "Zezudazudo Helper: offline: the server address \"ftp://127.0.0.1/zezudazudo/signal\" is not valid"
say "helper store files: passed"
