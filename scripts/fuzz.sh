#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60), seeded with the official
# MLS vectors and small valid inputs; prints each target's executions and findings (crash inputs are kept in
# build-fuzz/findings/TARGET/).
set -uo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHALVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
mapfile -t targets < <(ninja -C build-fuzz -t targets all | grep -o '^fuzz-[^:]*' | sort -u)
[ "${#targets[@]}" -gt 0 ] || { echo "[fuzz] no fuzz targets configured" >&2; exit 1; }
cmake --build build-fuzz --parallel "$(nproc)" --target "${targets[@]}" || exit 1
vectors="${HALVANE_SHARED_DIR:-$PWD/../shared}/mls/vectors"
rm -rf build-fuzz/seeds
node scripts/fuzz-seeds.mjs build-fuzz/seeds "$vectors"
summary=()
status=0
for t in "${targets[@]}"; do
  f="build-fuzz/bin/$t"
  [ -x "$f" ] || continue
  echo "=== [fuzz] $t"
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" "build-fuzz/findings/$t"
  log="build-fuzz/findings/$t.log"
  "$f" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" \
    "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" 2> "$log"
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  found=$(find "build-fuzz/findings/$t" -type f | wc -l)
  [ "$rc" -ne 0 ] && { status=1; tail -30 "$log"; }
  summary+=("$(printf '%-22s %12s executions  %s findings' "$t" "${runs:-?}" "$found")")
done
echo "=== [fuzz] summary (${FUZZ_SECONDS:-60} s per target)"
printf '%s\n' "${summary[@]}"
exit "$status"
