#!/usr/bin/env bash
# Encrypted attachments in Chromium: encrypt+upload and download+decrypt throughput for 1 MB, 100 MB and 1 GB files against a plain
# upload and download of the same file, with peak memory of the page, the browser and the local server.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVANE_BACKEND_BIN=${HALVANE_BACKEND_BIN:-$PWD/build/bin/halvane-backend}
exec npx vitest run --config bench/attachments/vitest.config.ts --silent=false --reporter=dot
