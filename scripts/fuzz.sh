#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHALVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --parallel "$(nproc)"
for f in build-fuzz/bin/fuzz-*; do
  [ -x "$f" ] || continue
  echo "=== [fuzz] $f"
  mkdir -p "build-fuzz/corpus/$(basename "$f")"
  "$f" -max_total_time="${FUZZ_SECONDS:-60}" "build-fuzz/corpus/$(basename "$f")"
done
