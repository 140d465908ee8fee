#!/usr/bin/env bash
# Desktop host in a real window: build/bin/halvane driven through its engine's DevTools port; the X server (Xvfb from
# scripts/test.sh when there is no display) is also queried directly to observe the window.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${DISPLAY:-}" ]; then
  echo "[host] no DISPLAY: the window tests need an X server" >&2
  exit 1
fi
for f in build/bin/halvane build/host/halvane-xprobe; do
  [ -x "$f" ] || { echo "[host] $f is missing: build first" >&2; exit 1; }
done
[ -x /usr/lib/chromium/chromium ] || { echo "[host] the engine is missing (chromium)" >&2; exit 1; }
export NO_AT_BRIDGE=1
# The timeout bounds each test file as a whole (several host restarts each).
exec node --experimental-websocket --test --test-reporter=spec --test-timeout=600000 host/tests/window/
