#!/usr/bin/env bash
# Starts the app on its embedded defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: serving the client in a browser at http://127.0.0.1:8081/"
  exec npx vite preview --port 8081 --strictPort
fi
exec build/bin/halvane
