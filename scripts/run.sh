#!/usr/bin/env bash
# Starts the app on its embedded defaults: the local Backend first, then the desktop host on it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The local Backend keeps its data (PostgreSQL cluster, keys) under the user's data directory.
data="${XDG_DATA_HOME:-$HOME/.local/share}/halvane/backend"
mkdir -p "$data"
ready="$data/ready.json"
rm -f "$ready"
# --dev: development mode, so the dev mailbox (sign-up and recovery links) is served on this machine.
build/bin/halvane-backend --data-dir "$data" --port "${HALVANE_BACKEND_PORT:-54321}" --web-root build/web --dev \
  > "$ready" 2> "$data/server.log" &
backend_pid=$!
stop_backend() { kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null || true; }
trap stop_backend EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1200); do
  [ -s "$ready" ] && break
  kill -0 "$backend_pid" 2>/dev/null || { echo "[run] the Backend did not start:" >&2; tail -20 "$data/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$ready" ] || { echo "[run] the Backend did not start in time (see $data/server.log)" >&2; exit 1; }
field() { node -p "JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8').split('\n')[0])[process.argv[2]]" "$ready" "$1"; }
url=$(field url)
echo "[run] Backend at $url (mailbox: $(field mailbox))"

# The client reads its Backend address and publishable key at build time; the host embeds that build.
HALVANE_BACKEND_URL="$url" HALVANE_BACKEND_PUBLISHABLE_KEY="$(field anonKey)" npx vite build --logLevel warn
cmake --build build --parallel "$(nproc)"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [ ! -x build/bin/halvane ]; then
  if [ ! -x build/bin/halvane ]; then echo "[run] the desktop host (build/bin/halvane) is not built"; else echo "[run] no display"; fi
  echo "[run] serving the client in a browser at $url/ (Ctrl-C stops it)"
  wait "$backend_pid"
  exit 0
fi
build/bin/halvane
