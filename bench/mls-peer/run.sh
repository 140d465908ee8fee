#!/usr/bin/env bash
# Our MLS engine as WebAssembly in node beside ts-mls and @wireapp/core-crypto on the same
# operations, plus the native core (bench/mls) where built. Pass --quick for fewer rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
native_args=()
if [ -x build/bin/bench-mls ]; then
  json=$(mktemp)
  trap 'rm -f "$json"' EXIT
  build/bin/bench-mls --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_filter='KeyPackageCreate|CreateAndAdd/63|JoinFromWelcome/63|UpdateCommit|AddOneCommit|Encrypt/100$|Decrypt/100$' \
    > "$json"
  native_args=(--native "$json")
fi
node bench/mls-peer/bench.mjs "$@" "${native_args[@]}"
