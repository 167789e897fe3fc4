# The desktop the helper's end-to-end runs share: a virtual display with a window manager
# and a tray, the VNC server that standard mode is bridged to, and the helper itself with
# its home override. Sourced after lib.sh; every program runs under E2E_LIMIT seconds
# (900 unless set; 0 for none) and is stopped by its id.

HELPER=$ZEZ_BIN/src/helper/zezudazudo-helper

# The X programs the scripts ask, each under a time limit of its own: one that waits for an
# answer that never comes, as xwininfo given no window waits for a click on one, fails its
# step instead of holding the run until the suite's time-out.
for x_program in xdotool xwininfo xprop xwd xdpyinfo xinput xset import; do
  eval "$x_program() { timeout -k 5 30 $x_program \"\$@\"; }"
done
unset x_program

# desktop_needs PROGRAM...: ends the script as skipped when one of them is missing.
desktop_needs() {
  local program
  for program in "$@"; do
    type -P "$program" >/dev/null || { say "$(basename "$0" .sh): skipped, no $program"; exit 0; }
  done
}

# background NAME COMMAND...: a program of the desktop, logging to $E2E_WORK/NAME.log;
# sets LAST_PID.
background() {
  local name=$1
  shift
  timeout -k 30 "${E2E_LIMIT:-900}" "$@" >>"$E2E_WORK/$name.log" 2>&1 &
  LAST_PID=$!
  E2E_PIDS+=("$LAST_PID")
}

# start_display SIZE [Xvfb options...]: an Xvfb of its own (SIZE as 1280x720), exported as
# DISPLAY; sets XVFB_PID.
start_display() {
  local size=$1
  shift
  local number=$E2E_WORK/display.number
  rm -f "$number"
  exec 3>"$number"
  reserve_display
  # Without a reset when the last client leaves, as a desktop's server: clients come and go
  # before the window manager holds the display.
  background xvfb Xvfb ":$DISPLAY_NUMBER" -displayfd 3 -nolisten tcp -noreset -br -screen 0 "${size}x24" "$@"
  exec 3>&-
  XVFB_PID=$LAST_PID
  wait_for 30 test -s "$number" || fail "Xvfb did not start"
  export DISPLAY=:$(cat "$number")
}

# start_desktop: a window manager and a tray on $DISPLAY, as a user's session has them.
start_desktop() {
  start_window_manager
  start_tray
}

start_window_manager() {
  background openbox openbox
  wait_for 10 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || true
}

# start_tray: the tray host alone, as a panel that comes up late at login starts it.
start_tray() {
  background trayer trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
    --SetDockType true --transparent false --tint 0x303030
  wait_for 10 xdotool search --class trayer >/dev/null 2>&1 || true
}

# start_vnc [PORT]: x11vnc serving $DISPLAY on 127.0.0.1 (5900 unless given), as the
# desktop's own screen sharing would; sets VNC_PORT and VNC_PID. Its cursor stays out
# of the pictures, as it is out of an xwd dump.
start_vnc() {
  VNC_PORT=${1:-5900}
  background x11vnc x11vnc -display "$DISPLAY" -localhost -rfbport "$VNC_PORT" -nopw -forever -shared \
    -nocursor -noxdamage -nowf -norc
  VNC_PID=$LAST_PID
  wait_for 30 has_line "$E2E_WORK/x11vnc.log" "PORT=$VNC_PORT" || fail "x11vnc did not start"
}

# start_helper NAME HOME [VARIABLE=VALUE...]: the helper with its home override in HOME,
# against $SERVER_URL and the VNC server on $VNC_PORT, writing its invitation and code
# there each time it comes online; logs to $E2E_WORK/NAME.log and waits until it is
# online. HELPER_ARGUMENTS go to the helper. Sets HELPER_PID.
start_helper() {
  local name=$1 home=$2
  shift 2
  mkdir -p "$E2E_WORK/config-$name"
  rm -f "$home/invitation.txt" "$home/code.txt"
  background "$name" env ZEZUDAZUDO_HELPER_HOME="$home" ZEZUDAZUDO_SIGNALING_URL="$SERVER_URL" \
    ZEZUDAZUDO_WRITE_INVITATION= ZEZUDAZUDO_TARGET_PORT="${VNC_PORT:-5900}" XDG_CONFIG_HOME="$E2E_WORK/config-$name" \
    "$@" "$HELPER" ${HELPER_ARGUMENTS[@]+"${HELPER_ARGUMENTS[@]}"}
  HELPER_PID=$LAST_PID
  wait_for 30 test -s "$home/invitation.txt" || fail "the helper did not come online"
}

# window_named TITLE: the id of a visible window with that title. (xdotool's own search
# reads the Latin-1 title, which Qt fills with the UTF-8 bytes of any other text.)
window_named() {
  local ids
  ids=$(windows_named "$1")
  [ -n "$ids" ] && echo "${ids%%$'\n'*}"
}

# windows_named TITLE: the ids of every visible window with that title, a line each.
windows_named() {
  local id
  for id in $(visible_windows); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" != "$1" ] || echo "$id"
  done
}

# visible_windows: the ids of every visible window, a line each. xdotool's search ends with
# an X error and lists nothing at all when a window goes between its listing and its look at
# it, as the window manager's frames and a closing menu's windows do; it is asked again then.
visible_windows() {
  local found attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    # Its ids on standard output, the error on standard error.
    if found=$(xdotool search --onlyvisible --name . 2>&1); then
      grep -E '^[0-9]+$' <<<"$found"
      return 0
    fi
    # None visible.
    case "$found" in *"X Error"*) ;; *) return 0 ;; esac
  done
  say "xdotool could not list the visible windows: $found" >&2
  return 1
}

# tray_picture FILE.png: the tray of start_desktop, where the helper's icon shows its state.
tray_picture() {
  xwd -root -silent -out "$E2E_WORK/tray.xwd" && convert "xwd:$E2E_WORK/tray.xwd" -crop 120x28+$(( $(display_width) - 120 ))+0 +repage "png:$1"
}

# screen_dump FILE.png: the display as xwd dumps it.
screen_dump() {
  xwd -root -silent -out "$E2E_WORK/screen.xwd" || fail "xwd could not dump the display"
  convert "xwd:$E2E_WORK/screen.xwd" "png:$1" || fail "the display's dump did not convert"
}

# differing_pixels A B: how many pixels of two pictures of one size differ.
differing_pixels() {
  { compare -metric AE "$1" "$2" null: 2>&1 >/dev/null || true; } | cut -d' ' -f1
}

# luma_psnr A B: the luma PSNR of B against A in dB, "inf" for equal pictures.
luma_psnr() {
  ffmpeg -hide_banner -nostdin -i "$1" -i "$2" \
    -lavfi "[0]format=gray[a];[1]format=gray[b];[a][b]psnr" -f null - 2>&1 |
    sed -E -n 's/.*PSNR y:([0-9.]+|inf).*/\1/p' | tail -n 1
}

# window_geometry ID: "X Y WIDTH HEIGHT" of the window's inside, on the display.
window_geometry() {
  [ -n "$1" ] || { say "no window to measure" >&2; return 1; }
  xwininfo -id "$1" | awk '/Absolute upper-left X:/ { x = $NF } /Absolute upper-left Y:/ { y = $NF }
    /^ +Width:/ { w = $NF } /^ +Height:/ { h = $NF } END { print x, y, w, h }'
}

display_width() { xdpyinfo | awk '/dimensions:/ { split($2, size, "x"); print size[1] }'; }
display_height() { xdpyinfo | awk '/dimensions:/ { split($2, size, "x"); print size[2] }'; }

# tray_icon_docked: the helper's icon is a small window of its own inside the tray.
tray_icon_docked() {
  xwininfo -root -tree 2>/dev/null |
    sed -nE 's/.*"zezudazudo-helper": \(.*\) +([0-9]+)x([0-9]+)\+.*/\1 \2/p' | awk '$1 <= 40 && $2 <= 40 { found = 1 } END { exit !found }'
}

# tray_panel_geometry: "X Y WIDTH HEIGHT" of the open panel, a popup of the helper's own
# that is taller than the icon.
tray_panel_geometry() {
  xwininfo -root -children 2>/dev/null |
    sed -nE 's/.*"zezudazudo-helper": \(.*\) +([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+) .*/\3 \4 \1 \2/p' |
    awk '$4 > 100 { print; found = 1; exit } END { exit !found }'
}
