#!/usr/bin/env bash
# Prints per-operation figures of the MLS core (native build).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec build/bin/bench-mls --benchmark_counters_tabular=true "$@"
