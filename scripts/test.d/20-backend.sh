#!/usr/bin/env bash
# Backend integration tests: the real @supabase/supabase-js against build/bin/halvane-backend and PostgreSQL.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -x build/bin/halvane-backend ]; then
  echo "[backend] build/bin/halvane-backend is missing: run scripts/build.sh first" >&2
  exit 1
fi
# Node 20 needs the flag for a global WebSocket (the client library's realtime transport).
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 22 ]; then export NODE_OPTIONS="${NODE_OPTIONS:-} --experimental-websocket"; fi
exec npx vitest run --config backend/tests/vitest.config.ts
