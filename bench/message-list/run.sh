#!/usr/bin/env bash
# Rendering cost of a long channel in Chromium: rows in the DOM and main-thread work while paging, receiving and scrolling.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVANE_ROOT=$PWD
export HALVANE_BACKEND_BIN=${HALVANE_BACKEND_BIN:-$PWD/build/bin/halvane-backend}
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 22 ]; then export NODE_OPTIONS="${NODE_OPTIONS:-} --experimental-websocket"; fi
out=build/bench/message-list
mkdir -p "$out"
npx rolldown bench/message-list/measure.ts --platform node --format esm --file "$out/measure.mjs" \
  --external playwright-core --external @supabase/supabase-js --log-level warn >/dev/null
exec node "$out/measure.mjs"
