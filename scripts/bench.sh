#!/usr/bin/env bash
# Runs every benchmark program in bench/; each prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in bench/*/run.sh; do
  [ -e "$b" ] || continue
  echo "=== [bench] $(dirname "$b")"
  bash "$b" || echo "[bench] $(dirname "$b") failed"
done
