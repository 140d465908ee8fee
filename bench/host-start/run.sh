#!/usr/bin/env bash
# Host start-up benchmark: time to the first finished load of the entry page and the proportional
# memory (PSS) of the host with its engine's processes, next to Debian's chromium in --app mode
# opening the same client build from a loopback server (and, with HALVANE_BASELINE_HOST, another
# host build). Prints figures and ratios only.
set -euo pipefail
cd "$(dirname "$0")/../.."
xvfb_pid=""
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
if [ -z "${DISPLAY:-}" ]; then
  out=$(mktemp)
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$out" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 "$out")"
  rm -f "$out"
fi
node bench/host-start/bench.mjs "$@"
