#!/usr/bin/env bash
# kestry serve over 10 boards of 200 members (2,000 members merged) under load: wrk at 64
# connections against the list `/`, a board's page and board.json under /b/ID/, and the merged
# board's page and board.json under /merged/. Requests per second, p50 and p99 latency, and
# kestry serve's resident memory. The boards come one at a time, interval / N apart on serve's
# clock, which the script moves on until the list shows all of them fetched. A benchmark, never
# a test.
#   bench/serve_boards_bench.sh [build dir] [seconds per run] [boards] [members] [threads]
#     (defaults: build-test, 10, 10, 200, 4)
# Needs the test build (kestry_loopback, serve_browser_fixture), wrk and curl.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build-test}
seconds=${2:-10}
boards=${3:-10}
members=${4:-200}
threads=${5:-4}
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "serve_boards_bench: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d)
fixture_pid=
cleanup() {
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/wrk_rows.sh
. bench/wrk_rows.sh

# The fixture's own single board (30 members) is left alone.
start_fixture 30
read -r _ _ <&4
url=$(ask "boards $boards $members")
serve_pid=$(ask "boards pid")
# One board each interval / N: moved on by that much until every row says when it was fetched.
step=$((900 / boards + 1))
for _ in $(seq 1 "$((boards * 3))"); do
  fetched=$( (curl -sf "$url" || true) | { grep -o 'class="fetched"' || true; } | wc -l)
  [ "$fetched" -ge "$boards" ] && break
  ask "boards move $step" >/dev/null
  sleep 0.5
done
[ "$fetched" -ge "$boards" ] || { echo "serve_boards_bench: only $fetched boards fetched" >&2; exit 1; }
first=/b/5001/  # the fixture's first board
started=$(memory "$serve_pid")

echo "| target ($boards boards of $members members) | requests/s | p50 | p99 |"
echo "|---|---:|---:|---:|"
run "/ (the list)" "${url}"
run "${first} (a board's page)" "${url%/}${first}"
run "${first}board.json" "${url%/}${first}board.json"
run "/merged/" "${url}merged/"
run "/merged/board.json" "${url}merged/board.json"
echo
echo "sizes: / $(curl -sf "$url" | wc -c) bytes, ${first} $(curl -sf "${url%/}${first}" | wc -c) bytes, /merged/ $(curl -sf "${url}merged/" | wc -c) bytes, /merged/board.json $(curl -sf "${url}merged/board.json" | wc -c) bytes"
echo "kestry serve's memory: once every board was fetched $started; after the load $(memory "$serve_pid")"
ask stop >/dev/null
wait "$fixture_pid" || true
fixture_pid=
