#!/usr/bin/env bash
# Installs kestry into a temporary prefix, once as a static and once as a shared library, and
# builds examples/leader against each installation through the CMake package and through
# pkg-config; then builds it with kestry taken in from source (add_subdirectory, FetchContent).
# Every program built is run once without arguments to check that it starts.
# Extra arguments go to the configuration of kestry, e.g. -DCMAKE_CXX_COMPILER=clang++.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for kind in static shared; do
  shared=OFF
  [[ $kind == shared ]] && shared=ON
  prefix=$work/$kind/prefix

  cmake -S "$root" -B "$work/$kind/build" -G Ninja -DBUILD_SHARED_LIBS=$shared "$@" >/dev/null
  cmake --build "$work/$kind/build" >/dev/null
  cmake --install "$work/$kind/build" --prefix "$prefix" >/dev/null
  # Nothing installed may point back into the build tree.
  rm -rf "$work/$kind/build"

  "$root/examples/build-leader.sh" installed "$prefix"
done

"$root/examples/build-leader.sh" embedded "$@"
