#!/usr/bin/env bash
# Installs kestry into a temporary prefix, once as a static and once as a shared library, and
# builds examples/leader against each installation through the CMake package and through
# pkg-config; every program built is run once without arguments to check that it starts.
# Extra arguments go to the configuration of kestry, e.g. -DCMAKE_CXX_COMPILER=clang++.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A program run without arguments must print its usage line and end with status 2.
expect_usage() {
  local name=$1 usage=$2 status=0 out
  shift 2
  out=$("$@" 2>&1) || status=$?
  if [[ $status -ne 2 || $out != "$usage"* ]]; then
    echo "FAIL: $name: status $status, output: $out" >&2
    exit 1
  fi
  echo "ok: $name"
}

for kind in static shared; do
  shared=OFF
  [[ $kind == shared ]] && shared=ON
  prefix=$work/$kind/prefix

  cmake -S "$root" -B "$work/$kind/build" -G Ninja -DBUILD_SHARED_LIBS=$shared "$@" >/dev/null
  cmake --build "$work/$kind/build" >/dev/null
  cmake --install "$work/$kind/build" --prefix "$prefix" >/dev/null
  # Nothing installed may point back into the build tree.
  rm -rf "$work/$kind/build"

  libdir=$(dirname "$(find "$prefix" -name 'libkestry.*' -print -quit)")
  export LD_LIBRARY_PATH=$libdir

  cmake -S "$root/examples/leader" -B "$work/$kind/leader" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/$kind/leader" >/dev/null
  expect_usage "$kind find_package" "Usage: leader" "$work/$kind/leader/leader"

  export PKG_CONFIG_PATH=$libdir/pkgconfig
  # shellcheck disable=SC2046 # pkg-config output is a list of flags
  g++ -std=c++20 "$root/examples/leader/leader.cpp" -o "$work/$kind/leader-pc" \
    $(pkg-config --cflags --libs kestry)
  expect_usage "$kind pkg-config" "Usage: leader" "$work/$kind/leader-pc"

  expect_usage "$kind installed cmd" "Usage: cmd <board id> <session id>" "$prefix/bin/cmd"
done
