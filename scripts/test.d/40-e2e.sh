#!/usr/bin/env bash
# Client end-to-end suites in Chromium (playwright-core): routes, gates, themes; the session suite needs the
# local Backend (build/bin/halvane-backend) and is skipped, with a message, when it is not built.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HALVANE_ROOT=${HALVANE_ROOT:-$PWD}
exec npx vitest run --config tests/e2e/vitest.config.ts
