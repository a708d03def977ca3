#!/usr/bin/env bash
# kestry serve under load beside nginx serving the same bytes from files, in the same run, so
# that the ratio holds on a noisy machine: wrk at 64 connections against `/` and `/board.json`
# of a 30-member and a 200-member board, nginx with as many workers as kestry serve has
# threads; then the same for kestry serve alone while another process holds IDLE connections
# open to it (silent, half a head, kept alive). Requests per second, p50 and p99 latency,
# kestry serve's resident memory, and the requests the loopback service had. A benchmark,
# never a test.
#   bench/serve_bench.sh [build dir] [seconds per run] [idle connections] [threads]
#     (defaults: build-test, 10, 10000, 4)
# Needs the test build (kestry_loopback, serve_browser_fixture), wrk, nginx and curl.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build-test}
seconds=${2:-10}
idle=${3:-10000}
threads=${4:-4}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "serve_bench: $tool is needed" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the files as another user
fixture_pid=
nginx_started=
holder_pid=
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null || true
  [ -n "$nginx_started" ] && nginx -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/wrk_rows.sh
. bench/wrk_rows.sh

echo "| target | requests/s | p50 | p99 |"
echo "|---|---:|---:|---:|"
for members in 30 200; do
  start_fixture "$members"
  read -r _ url <&4
  serve_pid=$(ask pid)

  mkdir -p "$work/www"
  curl -sf "${url}" -o "$work/www/index.html"
  curl -sf "${url}board.json" -o "$work/www/board.json"
  port=$((20000 + RANDOM % 20000))
  cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 4096; }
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

  before=$(ask requests)
  run "$members members: kestry serve /" "${url}"
  run "$members members: nginx /" "http://127.0.0.1:$port/"
  run "$members members: kestry serve /board.json" "${url}board.json"
  run "$members members: nginx /board.json" "http://127.0.0.1:$port/board.json"
  loaded=$(memory "$serve_pid")

  host=${url#http://}
  host=${host%/}
  coproc holder { /usr/bin/python3 bench/idle_connections.py "${host%:*}" "${host##*:}" "$idle"; }
  holder_pid=$holder_PID
  read -r _ held <&"${holder[0]}"
  run "$members members: kestry serve / beside $held idle" "${url}"
  run "$members members: kestry serve /board.json beside $held idle" "${url}board.json"
  withIdle=$(memory "$serve_pid")
  exec {holder[1]}>&-
  read -r _ reopened <&"${holder[0]}" || reopened=?
  wait "$holder_pid" || true
  holder_pid=

  after=$(ask requests)
  nginx -p "$work" -c "$work/nginx.conf" -s stop
  nginx_started=
  ask stop >/dev/null
  wait "$fixture_pid" || true
  fixture_pid=
  exec 3>&- 4<&-
  notes+=("$members members: page $(stat -c %s "$work/www/index.html") bytes, board.json $(stat -c %s "$work/www/board.json") bytes; kestry serve's memory after the load $loaded, with $held idle connections $withIdle (the server closed $reopened of them by their deadlines or to make room, and they were opened again); requests to the service: $after in all, $((after - before)) during the load")
done
echo
printf '%s\n' "${notes[@]}"
