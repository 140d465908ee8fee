#!/usr/bin/env bash
# Realtime latency (1, 10, 100 subscribers) against a bare PostgreSQL NOTIFY round trip on the same
# database, and a soak of 100 clients x 1,000 inserts reporting lost and duplicated events.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=build/bin/halvane-backend
[ -x "$bin" ] || { echo "[bench] $bin is missing: build first" >&2; exit 1; }

out=build/bench-backend-realtime
if [ ! -x "$out" ] || [ bench/backend-realtime/bench.cpp -nt "$out" ]; then
  g++ -std=c++20 -O2 -include utility -o "$out" bench/backend-realtime/bench.cpp \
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
for f in backend/migrations/*.sql bench/backend-realtime/bench_events.sql; do ln -s "$root/$f" "$tmp/migrations/"; done
"$bin" --data-dir "$tmp/data" --port 0 --ephemeral --migrations "$tmp/migrations" > "$tmp/out" 2> "$tmp/err" &
server_pid=$!
for _ in $(seq 600); do [ -s "$tmp/out" ] && break; sleep 0.1; done
[ -s "$tmp/out" ] || { cat "$tmp/err" >&2; exit 1; }
url=$(node -p "JSON.parse(require('fs').readFileSync('$tmp/out','utf8').split('\n')[0]).url")
key=$(node -p "JSON.parse(require('fs').readFileSync('$tmp/out','utf8').split('\n')[0]).anonKey")
pgdir="$tmp/data/pg"
[ -f "$tmp/data/pg-location" ] && pgdir=$(cat "$tmp/data/pg-location")
echo "[bench] server $url, PostgreSQL socket in $pgdir, $(nproc) cores"
"$out" "$url" "$key" "host=$pgdir user=postgres dbname=postgres"
