#!/usr/bin/env bash
# Runs every test suite: C++ (ctest), client unit tests (vitest), then the suites in scripts/test.d in order.
set -euo pipefail
cd "$(dirname "$0")/.."
export HALVANE_ROOT=$PWD

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  # No display (CI): start a private X server for the window tests.
  # -noreset: a host that restarts itself (self-update) must find the server up when the last client left.
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset > /tmp/halvane-xvfb.$$ 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -s /tmp/halvane-xvfb.$$ ] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 /tmp/halvane-xvfb.$$)"
  rm -f /tmp/halvane-xvfb.$$
  echo "[test] Xvfb on $DISPLAY"
fi

failed=()
run() { local name=$1; shift; echo "=== [test] $name"; if ! "$@"; then failed+=("$name"); fi; }

run ctest ctest --test-dir build --output-on-failure --timeout 600 -j "$(nproc)"
run typecheck npx tsc --noEmit -p tsconfig.json
run vitest npx vitest run --passWithNoTests
for suite in scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  run "$(basename "$suite")" bash "$suite"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "[test] FAILED: ${failed[*]}"
  exit 1
fi
echo "[test] all suites passed"
