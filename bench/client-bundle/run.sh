#!/usr/bin/env bash
# Client bundle size and sign-in first-frame time (prints figures; no thresholds).
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVANE_ROOT=$PWD
out=build/bench/client-bundle
mkdir -p "$out"
# Compile the TypeScript measuring program for node (packages stay external, resolved from node_modules).
npx rolldown bench/client-bundle/measure.ts --platform node --format esm --file "$out/measure.mjs" \
  --external playwright-core --log-level warn >/dev/null
exec node "$out/measure.mjs"
