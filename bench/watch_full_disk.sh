#!/usr/bin/env bash
# How often a watcher posts one entry, and how much CPU time it burns, in a minute of real time
# with its state file on a full disk after the webhook took the entry: the watcher of an earlier
# revision (default daed018, before the watcher's faults were mended) against this checkout's.
#
#   bench/watch_full_disk.sh [work dir] [seconds]    (defaults: build-watch-bench, 60)
#
# Builds both kestry_loopback binaries (the earlier one in a git worktree under the work dir)
# and runs bench/watch_full_disk.cpp against each. BEFORE=<revision> picks the earlier one.
set -euo pipefail

cd "$(dirname "$0")/.."
work=${1:-build-watch-bench}
seconds=${2:-60}
before=${BEFORE:-daed018}
jobs=${CI_JOBS:-$(nproc)}

cmake -S . -B "$work/after" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRY_BUILD_TESTS=ON \
  -DKESTRY_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$work/after" --parallel "$jobs" --target kestry_loopback watch_full_disk

if [ ! -d "$work/before-src" ]; then
  git worktree add --detach "$work/before-src" "$before" >/dev/null
fi
cmake -S "$work/before-src" -B "$work/before" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRY_BUILD_TESTS=ON >/dev/null
cmake --build "$work/before" --parallel "$jobs" --target kestry_loopback

echo "before ($before):"
"$work/after/bench/watch_full_disk" "$work/before/app/kestry_loopback" "$seconds"
echo "after ($(git rev-parse --short HEAD)):"
"$work/after/bench/watch_full_disk" "$work/after/app/kestry_loopback" "$seconds"
