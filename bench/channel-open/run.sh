#!/usr/bin/env bash
# Opening a channel of 200 encrypted messages in Chromium: first four rows cold and warm, hydration rate.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVANE_ROOT=$PWD
export HALVANE_BACKEND_BIN=${HALVANE_BACKEND_BIN:-$PWD/build/bin/halvane-backend}
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 22 ]; then export NODE_OPTIONS="${NODE_OPTIONS:-} --experimental-websocket"; fi
out=build/bench/channel-open
mkdir -p "$out"
npx rolldown bench/channel-open/measure.ts --platform node --format esm --file "$out/measure.mjs" \
  --external playwright-core --external @supabase/supabase-js --log-level warn >/dev/null
exec node "$out/measure.mjs"
