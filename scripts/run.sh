#!/usr/bin/env bash
# Starts the app on its embedded defaults: the local Backend first, then the desktop host on it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The local Backend keeps its data (PostgreSQL cluster, keys) under the user's data directory.
data="${XDG_DATA_HOME:-$HOME/.local/share}/halvane/backend"
mkdir -p "$data"
ready="$data/ready.json"
rm -f "$ready"
# The local voice service; the Backend's livekit-token function issues tokens for it (key, secret and url are
# the function's settings).
voice_key=${HALVANE_VOICE_KEY:-devkey}
voice_secret=${HALVANE_VOICE_SECRET:-secret}
voice_ready="$data/voice.json"
rm -f "$voice_ready"
node voice/server.mjs --port "${HALVANE_VOICE_PORT:-7880}" --key "$voice_key" --secret "$voice_secret" \
  > "$voice_ready" 2> "$data/voice.log" &
voice_pid=$!
for _ in $(seq 100); do [ -s "$voice_ready" ] && break; sleep 0.1; done
voice_url=$(node -p "JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')).url" "$voice_ready" 2>/dev/null || true)
[ -n "$voice_url" ] && echo "[run] Voice service at $voice_url" || { echo "[run] the voice service did not start:" >&2; tail -5 "$data/voice.log" >&2; }
# --dev: development mode, so the dev mailbox (sign-up and recovery links) is served on this machine.
build/bin/halvane-backend --data-dir "$data" --port "${HALVANE_BACKEND_PORT:-54321}" --web-root build/web --dev \
  --livekit-url "${voice_url:-ws://127.0.0.1:${HALVANE_VOICE_PORT:-7880}}" --livekit-key "$voice_key" --livekit-secret "$voice_secret" \
  > "$ready" 2> "$data/server.log" &
backend_pid=$!
update_pid=""
# The local stand-in of the emote service, beside the Backend.
emotes_ready="$data/emotes.json"
node scripts/emote-service/server.mjs --port "${HALVANE_EMOTE_PORT:-54330}" --images build/emotes > "$emotes_ready" 2> "$data/emotes.log" &
emotes_pid=$!
stop_backend() {
  [ -n "$update_pid" ] && kill "$update_pid" 2>/dev/null
  kill "$emotes_pid" 2>/dev/null && wait "$emotes_pid" 2>/dev/null || true
  kill "$voice_pid" 2>/dev/null && wait "$voice_pid" 2>/dev/null || true
  kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null || true
}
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
for _ in $(seq 100); do [ -s "$emotes_ready" ] && break; sleep 0.1; done
emotes_url=$(node -p "JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')).url" "$emotes_ready" 2>/dev/null || true)
[ -n "$emotes_url" ] && echo "[run] Emotes at $emotes_url" || { echo "[run] the emote stand-in did not start:" >&2; tail -5 "$data/emotes.log" >&2; }

# The client reads its Backend address and publishable key at build time; the host embeds that build.
HALVANE_BACKEND_URL="$url" HALVANE_BACKEND_PUBLISHABLE_KEY="$(field anonKey)" \
  HALVANE_EMOTE_API_URL="${emotes_url:-}" HALVANE_EMOTE_CDN_URL="${emotes_url:-}" npx vite build --logLevel warn
cmake --build build --parallel "$(nproc)"

# The local update server: build/updates holds the release description and the signed host archives
# (scripts/update-server.mjs publish puts a release there, signed with the build's development key).
update_port=${HALVANE_UPDATE_PORT:-54329}
if [ -x build/bin/halvane ] && [ -f build/update-key/halvane-dev.key ] && [ ! -f build/updates/latest.json ]; then
  node scripts/update-server.mjs publish build/updates build/bin/halvane "$(build/bin/halvane --version | cut -d' ' -f2)" \
    build/update-key/halvane-dev.key "http://127.0.0.1:$update_port"
fi
mkdir -p build/updates
node scripts/update-server.mjs serve build/updates --port "$update_port" > "$data/update-server.json" &
update_pid=$!
export HALVANE_UPDATE_ENDPOINT="http://127.0.0.1:$update_port/downloads/latest.json"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [ ! -x build/bin/halvane ]; then
  if [ ! -x build/bin/halvane ]; then echo "[run] the desktop host (build/bin/halvane) is not built"; else echo "[run] no display"; fi
  echo "[run] serving the client in a browser at $url/ (Ctrl-C stops it)"
  wait "$backend_pid"
  exit 0
fi
host=$(realpath build/bin/halvane)
"$host"
# An installed update ends the host with 0 and starts the new version in a session of its own: keep the
# Backend and the update server while it runs.
while pgrep -f "^$host( |\$)" >/dev/null; do sleep 2; done
