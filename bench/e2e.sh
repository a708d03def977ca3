#!/usr/bin/env bash
# Times cmd's whole run (one verified HTTPS GET, decoding, sorting, printing) against curl
# fetching the same URL with verification, on a TLS server on loopback, for a small board and a
# large gzip-compressed one, and reports the ratios.
#
#   sudo bench/e2e.sh [build dir]        (default build dir: build-e2e)
#
# Needs root, nginx (Debian nginx-light), hyperfine, openssl, curl and the build tools.
#
# Both programs are to trust the server the way they trust a real service: through the system's
# trust store. So, for the duration of the run only, a root made here is added to it
# (/usr/local/share/ca-certificates and update-ca-certificates); it is removed again, and the
# store rebuilt, however the script ends. Nothing else on the machine is changed; the server
# listens on 127.0.0.1 only. Environment: E2E_PORT (default 18443), E2E_RUNS (default 40).
# Should the script be killed outright, the root is left behind: delete
# /usr/local/share/ca-certificates/kestry-e2e-bench-*.crt and run update-ca-certificates --fresh.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build-e2e}
port=${E2E_PORT:-18443}
runs=${E2E_RUNS:-40}
origin="https://127.0.0.1:${port}"
session="e2e-bench-session"
small_id=1234567
large_id=7654321
huge_id=1000001
lean_id=1000002

for tool in nginx hyperfine openssl curl cmake update-ca-certificates /usr/bin/time; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "e2e: $tool is missing (apt-get install nginx-light hyperfine openssl curl cmake time)" >&2
    exit 1
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "e2e: run as root: the bench root goes into the system trust store for the run" >&2
  exit 1
fi

work=$(mktemp -d)
anchor="/usr/local/share/ca-certificates/kestry-e2e-bench-$$.crt"
restore() {
  if [ -f "$work/nginx.pid" ]; then
    kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  fi
  if [ -f "$anchor" ]; then
    rm -f "$anchor"
    # update-ca-certificates rebuilds the bundle without it but leaves its links behind.
    find /etc/ssl/certs -maxdepth 1 \( -lname "$anchor" -o -lname "$(basename "$anchor" .crt).pem" \) \
      -delete
    update-ca-certificates >/dev/null 2>&1 || echo "e2e: update-ca-certificates failed" >&2
    echo "e2e: bench root removed from the system trust store"
  fi
  rm -rf "$work"
}
trap restore EXIT
# hyperfine goes on through a Ctrl-C, and bash would wait for it: it runs in the background, so
# that a signal ends the run (and restores the store) at once.
child=""
stop() {
  if [ -n "$child" ]; then
    kill "$child" 2>/dev/null || true
  fi
  exit 130
}
trap stop INT TERM

echo "e2e: building cmd for $origin in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRY_SERVICE_ORIGIN="$origin" \
  -DKESTRY_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target cmd make_board >/dev/null

echo "e2e: making a root and a certificate for 127.0.0.1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=kestry e2e bench root $$" -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null

echo "e2e: adding the root to the system trust store for this run"
cp "$work/ca.crt" "$anchor"
update-ca-certificates >/dev/null 2>&1

boards="$work/www/2021/leaderboard/private/view"
mkdir -p "$boards"
"$build/bench/make_board" 13 >"$boards/$small_id.json"
"$build/bench/make_board" 20000 >"$boards/$large_id.json"
gzip -9 -k "$boards/$large_id.json"  # served as is to clients that offer gzip
# For the memory figures: 100,000 members as the service sends them, and without each member's
# "completion_day_level", which makes the body small beside the decoded board.
"$build/bench/make_board" 100000 >"$boards/$huge_id.json"
"$build/bench/make_board" --no-days 100000 >"$boards/$lean_id.json"
chmod -R a+rX "$work/www"
chmod a+x "$work"  # nginx's workers read the boards as an unprivileged user

mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    root $work/www;
    default_type application/json;
    gzip_static on;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf"

url() { echo "$origin/2021/leaderboard/private/view/$1.json"; }
curl_small=(curl -sS --fail -o /dev/null -H "Cookie: session=$session" "$(url $small_id)")
curl_large=(curl -sS --fail --compressed -o /dev/null -H "Cookie: session=$session"
  "$(url $large_id)")

# Both must work, and cmd must list every member, before anything is timed.
"${curl_small[@]}"
"${curl_large[@]}"
check_listing() {
  local listed
  listed=$("$build/cmd/cmd" "$1" "$session" | wc -l)
  if [ "$listed" -ne "$2" ]; then
    echo "e2e: cmd listed $listed members of board $1, not $2" >&2
    exit 1
  fi
}
check_listing "$small_id" 13
check_listing "$large_id" 20000
echo "e2e: large board: $(stat -c %s "$boards/$large_id.json") bytes," \
  "$(stat -c %s "$boards/$large_id.json.gz") gzip-compressed"

quote() { printf '%q ' "$@"; }
results="$work/results.csv"
report=""
for size in small large; do
  if [ "$size" = small ]; then
    id=$small_id
    fetch=("${curl_small[@]}")
  else
    id=$large_id
    fetch=("${curl_large[@]}")
  fi
  hyperfine -N --warmup 5 --runs "$runs" --export-csv "$results" \
    --command-name "cmd ($size board)" "$(quote "$build/cmd/cmd" "$id" "$session")" \
    --command-name "curl ($size board)" "$(quote "${fetch[@]}")" &
  child=$!
  wait "$child"
  child=""
  # Rows: command,mean,stddev,median,user,system,min,max (seconds).
  report+=$(awk -F, -v size="$size" 'NR == 2 { cm = $2; cmed = $4 } NR == 3 { um = $2; umed = $4 }
    END { printf "%s board: cmd %.1f ms, curl %.1f ms (means); cmd/curl %.2f (medians %.2f)\n",
          size, cm * 1000, um * 1000, cm / um, cmed / umed }' "$results")$'\n'
done

# Peak resident memory of cmd (KiB, as time(1) gives it), the largest of 3 runs; what a run on
# the small board takes is the process's baseline.
peak_kb() {
  for _ in 1 2 3; do
    /usr/bin/time -f %M "$build/cmd/cmd" "$1" "$session" 2>&1 >/dev/null | tail -n 1
  done | sort -n | tail -n 1
}
base=$(peak_kb "$small_id")
for id in "$huge_id" "$lean_id"; do
  report+=$(awk -v id="$id" -v peak="$(peak_kb "$id")" -v base="$base" \
    -v body="$(stat -c %s "$boards/$id.json")" 'BEGIN {
      printf "memory, 100,000 members, %.1f MB body: peak %.1f MB, %.1f MB above the small run" \
             " = %.2f x the body\n", body / 1e6, peak * 1024 / 1e6, (peak - base) * 1024 / 1e6,
             (peak - base) * 1024 / body }')$'\n'
done
echo
printf '%s' "$report"
