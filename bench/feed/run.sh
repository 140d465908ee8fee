#!/usr/bin/env bash
# Feed pages at 10,000 and 100,000 posts (ten votes per post: 100,000 and 1,000,000 votes): the median time
# of the first page of the global feed and of a server feed, and of the next global page by keyset, with how
# each grows from the small to the large feed; then the client's ranking of a page by each of the six sorts
# (the sorts run in the client; the Backend's page is the same for all of them).
# Options (environment): RUNS (default 20), SIZES (default "10000 100000").
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=${HALVANE_BACKEND_BIN:-build/bin/halvane-backend}
[ -x "$bin" ] || { echo "[bench] $bin is missing: build first" >&2; exit 1; }
tmp=$(mktemp -d)
chmod 711 "$tmp"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir "$tmp/migrations"
for f in backend/migrations/*.sql; do ln -s "$root/$f" "$tmp/migrations/"; done
"$bin" --data-dir "$tmp/data" --port 0 --ephemeral --migrations "$tmp/migrations" > "$tmp/out" 2> "$tmp/err" &
server_pid=$!
for _ in $(seq 600); do [ -s "$tmp/out" ] && break; sleep 0.1; done
[ -s "$tmp/out" ] || { cat "$tmp/err" >&2; exit 1; }
pgdir="$tmp/data/pg"
[ -f "$tmp/data/pg-location" ] && pgdir=$(cat "$tmp/data/pg-location")
db="host=$pgdir user=postgres dbname=postgres"
echo "[bench] PostgreSQL socket in $pgdir, $(nproc) cores, median of ${RUNS:-20} runs"

declare -A first
for size in ${SIZES:-10000 100000}; do
  psql -q -X "$db" -v posts="$size" -f bench/feed/seed.sql
  while IFS='|' read -r label ms; do
    [ -n "$label" ] || continue
    printf '%-36s %8s posts  %9s ms per page' "$label" "$size" "$ms"
    if [ -n "${first[$label]:-}" ]; then
      printf '   growth x%s' "$(node -p "($ms / ${first[$label]}).toFixed(2)")"
    else
      first[$label]=$ms
    fi
    echo
  done < <(psql -q -X "$db" -v runs="${RUNS:-20}" -f bench/feed/measure.sql)
done

out=build/bench/feed
mkdir -p "$out"
npx rolldown bench/feed/sorts.ts --platform node --format esm --file "$out/sorts.mjs" --log-level warn >/dev/null
node "$out/sorts.mjs"
