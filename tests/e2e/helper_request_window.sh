#!/usr/bin/env bash
# The helper in Chinese asks its user about a connection in its request window, which
# nobody answers: the window comes with its Chinese title and declines by itself after
# 57 s, before the host's own 60 s, and the controller shows the decline.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/desktop.sh"
e2e_private_network "$@"
desktop_needs Xvfb openbox trayer xdotool xwd

start_display 1280x720
start_desktop
start_server
start_helper helper "$E2E_WORK/mac" LANGUAGE=zh_CN:zh LANG=zh_CN.UTF-8 LC_ALL=
wait_for 20 window_named "Zezudazudo 助手" >/dev/null || fail "no main window with the Chinese title"
pair_phone

start_controller asked view --home "$E2E_WORK/phone" --signal "$SERVER_URL" --output "$E2E_WORK/asked.png" --timeout 120
# Timed from the controller's line of the question to its line of the decline, both read
# the same way: neither the window's coming on a busy display nor a sanitizer build's slow
# exit is part of it.
wait_for 30 has_line "$E2E_WORK/asked.log" "The Mac is asking whether to accept" ||
  fail "the controller was not told of the question"
asked=$(date +%s%N)
wait_for 30 window_named "连接请求" >/dev/null || fail "no request window with the Chinese title"
xwd -id "$(window_named "连接请求")" -silent -out "$E2E_WORK/request.xwd" || true
wait_for 90 has_line "$E2E_WORK/asked.log" "The computer declined the connection" || fail "no declined text"
elapsed=$(( ($(date +%s%N) - asked) / 1000000 ))
wait "$CONTROLLER_PID" && fail "an unanswered request connected"
# The window's 57 s, not the host's 60 s.
[ "$elapsed" -ge 55000 ] && [ "$elapsed" -le 58500 ] || fail "declined $elapsed ms after the question, not about 57 s"
window_named "连接请求" >/dev/null && fail "the request window stayed"
kill -0 "$HELPER_PID" || fail "the helper ended"
say "request window unanswered: declined $elapsed ms after the question: passed"
