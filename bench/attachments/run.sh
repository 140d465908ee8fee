#!/usr/bin/env bash
# Encrypted attachments: encrypt+upload and download+decrypt throughput for 1 MB and 100 MB files against a plain
# upload and download of the same bytes, with the process's peak memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVANE_BACKEND_BIN=${HALVANE_BACKEND_BIN:-$PWD/build/bin/halvane-backend}
exec npx vitest run --config bench/attachments/vitest.config.ts --silent=false --reporter=dot
