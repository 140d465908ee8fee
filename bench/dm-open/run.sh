#!/usr/bin/env bash
# Direct-message groups next to channel sessions, same engine and Backend in one run: first message to a new peer
# (group creation and send) vs first message of a new channel, and opening 200 messages cold and warm.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVANE_BACKEND_BIN=${HALVANE_BACKEND_BIN:-$PWD/build/bin/halvane-backend}
exec npx vitest run --config bench/dm-open/vitest.config.ts --silent=false --reporter=dot
