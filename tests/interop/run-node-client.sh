#!/usr/bin/env bash
# Starts the signaling server on loopback and runs the Node.js client against it.
#   run-node-client.sh <signaling-server binary>
# The ws package is installed by scripts/test (the tests themselves run without a network).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$1
if [ ! -d "$here/node_modules/ws" ]; then
  echo "the ws package is missing: run 'npm ci --prefix tests/interop' (scripts/test does)" >&2
  exit 1
fi
work=$(mktemp -d)
"$server" --info-file "$work/info" > "$work/server.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -f "$work/info" ] && break; sleep 0.05; done
url=$(sed -n 's/^url=//p' "$work/info")
[ -n "$url" ] || { cat "$work/server.log"; echo "the server wrote no URL" >&2; exit 1; }
node "$here/signaling_client.mjs" "$url"
grep -q '^forward ' "$work/server.log" && grep -q '^offline ' "$work/server.log" || {
  cat "$work/server.log"; echo "the server did not log the forward and the offline notice" >&2; exit 1; }
