#!/usr/bin/env bash
# The helper with its store folder on a small file system of its own that fills up, headless.
# A phone that pairs while the disk is full is refused with "pairing-not-saved", and the
# invitation's link and code stay good: once there is room, the same link pairs it, and a
# helper started again knows it and accepts its connection. A first start on a full disk
# stays offline with the reason in its log instead of going online with a key that it
# could not keep.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
E2E_OWN_MOUNTS=1 e2e_private_network "$@"
unset DISPLAY WAYLAND_DISPLAY
export XDG_RUNTIME_DIR=$E2E_WORK/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# small_disk FOLDER: a 1 MiB file system of the script's own at FOLDER, gone with the script.
SMALL_DISKS=()
small_disk() {
  mkdir -p "$1"
  mount -t tmpfs -o size=1m,mode=700 zez-small-disk "$1" || fail "cannot mount a file system at $1"
  SMALL_DISKS+=("$1")
}
# Detached at once, even with a helper still in it, before the work folder is removed.
trap 'for disk in "${SMALL_DISKS[@]}"; do umount -l "$disk" 2>/dev/null || true; done; e2e_cleanup' EXIT
# fill FOLDER: takes the last free block of FOLDER's file system.
fill() { dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null || true; }

start_server
HELPER_ARGUMENTS=(--login-item)
mac=$E2E_WORK/mac
small_disk "$mac"

start_helper helper "$mac" ZEZUDAZUDO_AUTO_ANSWER=accept
wait_for 20 test -s "$mac/code.txt" || fail "the helper wrote no pairing code"
fill "$mac"
controller pair-full pair --home "$E2E_WORK/phone" --link-file "$mac/invitation.txt" --name "Test Phone" \
  && fail "a pairing that could not be saved was confirmed"
has_line "$E2E_WORK/pair-full.log" "Signaling: pairing-not-saved" || fail "the phone was not told why"
has_line "$E2E_WORK/helper.log" "paired-devices.json not saved: cannot write $mac/paired-devices.json: No space left on device" \
  || fail "the helper did not log the failed save"
has_line "$E2E_WORK/helper.log" "Zezudazudo Helper: Refused Test Phone: pairing-not-saved" || fail "the refusal is not logged"
[ ! -e "$mac/paired-devices.json" ] || fail "a paired-devices.json was written on a full disk"
# The code is still registered for the same invitation.
controller lookup lookup --signal "$SERVER_URL" --code "$(cat "$mac/code.txt")" || fail "the code went with the refusal"
[ "$(tail -n 1 "$E2E_WORK/lookup.log")" = "$(cat "$mac/invitation.txt")" ] || fail "the code names another invitation"

rm "$mac/filler"
controller pair pair --home "$E2E_WORK/phone" --link-file "$mac/invitation.txt" --name "Test Phone" \
  || fail "the same link did not pair once there was room"
stored_devices "$mac/paired-devices.json" 1 || fail "the paired phone was not stored"
stop "$HELPER_PID"

start_helper again "$mac" ZEZUDAZUDO_AUTO_ANSWER=accept
# Nothing serves the bridge here: the tunnel connects, then the bridge ends it.
controller connect connect --home "$E2E_WORK/phone" --signal "$SERVER_URL" --bytes 1 || true
has_line "$E2E_WORK/connect.log" "Connected over" || fail "the helper did not know the phone after its restart"
stop "$HELPER_PID"

# A first start with no room for the new device key.
fresh=$E2E_WORK/fresh
small_disk "$fresh"
fill "$fresh"
background fresh env ZEZUDAZUDO_HELPER_HOME="$fresh" ZEZUDAZUDO_SIGNALING_URL="$SERVER_URL" \
  XDG_CONFIG_HOME="$E2E_WORK/config-fresh" "$HELPER" --login-item
HELPER_PID=$LAST_PID
wait_for 15 has_line "$E2E_WORK/fresh.log" \
  "Zezudazudo Helper: offline: The device key cannot be kept: cannot write $fresh/identity: No space left on device" \
  || fail "a first start on a full disk did not say why it stays offline"
wait_for 3 has_line "$E2E_WORK/fresh.log" "Signaling online" && fail "the helper went online with a key it could not keep"
kill -0 "$HELPER_PID" || fail "the helper ended"
[ -z "$(find "$fresh" -name '*identity*')" ] || fail "a device key or part of one is on the full disk"
stop "$HELPER_PID"
say "helper full disk: passed"
