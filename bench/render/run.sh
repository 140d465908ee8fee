#!/usr/bin/env bash
# Message text rendering: a page of 50 mixed messages, plain vs Markdown path per message, hostile texts.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench/render
mkdir -p "$out"
npx rolldown bench/render/measure.ts --platform node --format esm --file "$out/measure.mjs" \
  --external react --external react-dom --external markdown-it --log-level warn >/dev/null
exec node "$out/measure.mjs"
