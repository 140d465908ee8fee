#!/usr/bin/env bash
# The local voice service with the voice SDK in Chromium: join time (token to connected), and with N = 2, 5, 10
# participants in one room the service's CPU per forwarded stream and the end-to-end latency of a marked sound.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec npx vitest run --config bench/voice/vitest.config.ts --silent=false --reporter=dot
