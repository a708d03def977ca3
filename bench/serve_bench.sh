#!/usr/bin/env bash
# kestry serve under load beside nginx serving the same bytes from files, in the same run, so
# that the ratio holds on a noisy machine: wrk at 64 connections against `/` and `/board.json`
# of a 200-member board; requests per second, p50 and p99 latency, kestry serve's peak resident
# memory, and the requests the loopback service had during the run. A benchmark, never a test.
#   bench/serve_bench.sh [build dir] [seconds per run]    (build-test, 10)
# Needs the test build (kestry_loopback, serve_browser_fixture), wrk and nginx.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build-test}
seconds=${2:-10}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "serve_bench: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the files as another user
fixture_pid=
nginx_started=
cleanup() {
  [ -n "$nginx_started" ] && nginx -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The fixture owns the loopback service and kestry serve; it speaks one line at a time.
mkfifo "$work/to-fixture" "$work/from-fixture"
"$build/tests/serve_browser_fixture" "$build/app/kestry_loopback" 200 \
  <"$work/to-fixture" >"$work/from-fixture" &
fixture_pid=$!
exec 3>"$work/to-fixture" 4<"$work/from-fixture"
ask() {
  echo "$1" >&3
  read -r _ answer <&4
  echo "$answer"
}
read -r _ url <&4
serve_pid=$(ask pid)

mkdir -p "$work/www"
curl -sf "${url}" -o "$work/www/index.html"
curl -sf "${url}board.json" -o "$work/www/board.json"
port=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; application/json json; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    index index.html;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
nginx_started=1

run() {  # name url -> "name req/s p50 p99"
  local out
  out=$(wrk -t4 -c64 -d"${seconds}s" --latency "$2")
  local rate p50 p99
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '| %s | %s | %s | %s |\n' "$1" "$rate" "$p50" "$p99"
}

echo "| target | requests/s | p50 | p99 |"
echo "|---|---:|---:|---:|"
before=$(ask requests)
run "kestry serve /" "${url}"
run "nginx /" "http://127.0.0.1:$port/"
run "kestry serve /board.json" "${url}board.json"
run "nginx /board.json" "http://127.0.0.1:$port/board.json"
after=$(ask requests)
peak=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$serve_pid/status")
echo
echo "page $(stat -c %s "$work/www/index.html") bytes, board.json $(stat -c %s "$work/www/board.json") bytes"
echo "kestry serve peak resident memory: $peak"
echo "requests to the service: $after in all, $((after - before)) during the load"
ask stop >/dev/null
fixture_pid=
