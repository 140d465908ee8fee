#!/usr/bin/env bash
# Benchmarks the local Backend's REST path against the same statements through libpq directly.
# Prints requests per second and latency side by side; "ratio" = libpq rate / server rate.
# Options (environment): SECONDS_PER_RUN (default 3), CLIENTS (default "1 8"), BACKEND_BIN (the server to run),
# SHARED_CALLER=1 (every HTTP client from one address, so the per-caller cap of requests in flight applies),
# PROFILE=1: runs only the server side under `perf record` (the server and its PostgreSQL processes) and prints
# the profile's top entries (PROFILE_DATA=FILE keeps perf's data for `perf report -i FILE`).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=${BACKEND_BIN:-build/bin/halvane-backend}  # another build to compare with
[ -x "$bin" ] || { echo "[bench] $bin is missing: build first" >&2; exit 1; }

out=build/bench-backend-rest
if [ ! -x "$out" ] || [ bench/backend-rest/bench.cpp -nt "$out" ]; then
  g++ -std=c++20 -O2 -include utility -o "$out" bench/backend-rest/bench.cpp \
    $(pkg-config --cflags --libs libpq) -lpthread
fi

tmp=$(mktemp -d)
chmod 711 "$tmp"  # as root, the cluster's own user passes through it
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir "$tmp/migrations"
for f in backend/migrations/*.sql bench/backend-rest/bench_items.sql; do ln -s "$root/$f" "$tmp/migrations/"; done
"$bin" --data-dir "$tmp/data" --port 0 --ephemeral --migrations "$tmp/migrations" > "$tmp/out" 2> "$tmp/err" &
server_pid=$!
for _ in $(seq 600); do [ -s "$tmp/out" ] && break; sleep 0.1; done
[ -s "$tmp/out" ] || { cat "$tmp/err" >&2; exit 1; }
url=$(node -p "JSON.parse(require('fs').readFileSync('$tmp/out','utf8').split('\n')[0]).url")
key=$(node -p "JSON.parse(require('fs').readFileSync('$tmp/out','utf8').split('\n')[0]).anonKey")
pgdir="$tmp/data/pg"
[ -f "$tmp/data/pg-location" ] && pgdir=$(cat "$tmp/data/pg-location")
echo "[bench] server $url, PostgreSQL socket in $pgdir, $(nproc) cores"
args=("$url" "$key" "host=$pgdir user=postgres dbname=postgres" "${SECONDS_PER_RUN:-3}" ${CLIENTS:-1 8})
if [ "${PROFILE:-}" != 1 ]; then
  "$out" "${args[@]}"
  exit 0
fi
command -v perf >/dev/null || { echo "[bench] PROFILE=1 needs perf (Debian's linux-perf)" >&2; exit 1; }
postmaster=$(pgrep -P "$server_pid" -x postgres)
pids=$(echo "$server_pid" "$postmaster" $(pgrep -P "$postmaster") | tr ' ' ',')
perf record -q -F 1999 -o "$tmp/perf.data" -p "$pids" 2>/dev/null &
perf_pid=$!
perf stat -x, -e task-clock,context-switches -o "$tmp/stat" -p "$pids" &
stat_pid=$!
sleep 1
BENCH_ONLY=server "$out" "${args[@]}" 2> "$tmp/served"
kill -INT "$perf_pid" "$stat_pid"
wait "$perf_pid" "$stat_pid" || true
[ -n "${PROFILE_DATA:-}" ] && cp "$tmp/perf.data" "$PROFILE_DATA"
requests=$(sed -n 's/^\[bench\] requests: //p' "$tmp/served")
awk -F, -v n="$requests" '$3 == "task-clock" { cpu = $1 } $3 == "context-switches" { cs = $1 }
  END { printf "[bench] per request (server and PostgreSQL): %.1f us CPU, %.2f context switches (%d requests)\n", cpu * 1000 / n, cs / n, n }' "$tmp/stat"
echo "[bench] profile of the server and PostgreSQL (self time, entries above ${PROFILE_LIMIT:-1.5} %):"
perf report -i "$tmp/perf.data" --no-children --sort comm,dso,sym --percent-limit ${PROFILE_LIMIT:-1.5} --stdio 2>/dev/null | grep -v '^#' | grep -v '^$'
echo "[bench] by program and library:"
perf report -i "$tmp/perf.data" --no-children --sort comm,dso --percent-limit 1 --stdio 2>/dev/null | grep -v '^#' | grep -v '^$'
