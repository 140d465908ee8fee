#!/usr/bin/env bash
# Desktop host in a real window: WebKitWebDriver drives build/bin/halvane; the X server (Xvfb from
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
command -v WebKitWebDriver >/dev/null || { echo "[host] WebKitWebDriver is missing (webkit2gtk-driver)" >&2; exit 1; }
export NO_AT_BRIDGE=1
# The timeout bounds each test file as a whole (several host restarts each).
exec node --test --test-reporter=spec --test-timeout=600000 host/tests/window/
