#!/usr/bin/env bash
# Builds examples/leader the ways a program can use kestry, and runs each build once without
# arguments to check that it starts (usage line, status 2); the installed cmd is run so too.
#   examples/build-leader.sh installed [prefix]   through find_package and through pkg-config,
#                                                  against kestry installed in prefix (default:
#                                                  the system's, e.g. from the Debian package)
#   examples/build-leader.sh embedded [cmake args]  through add_subdirectory on this checkout and
#                                                  through FetchContent from an archive of it,
#                                                  with the programs' packages hidden
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expect_usage <name> <usage> <command...>: the command must print its usage line, status 2.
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

installed() {
  local prefix=${1:-} cmakeArgs=()
  if [[ -n $prefix ]]; then
    local libdir
    libdir=$(dirname "$(find "$prefix" -name 'libkestry.*' -print -quit)")
    cmakeArgs=(-DCMAKE_PREFIX_PATH="$prefix")
    export LD_LIBRARY_PATH=$libdir PKG_CONFIG_PATH=$libdir/pkgconfig
  fi
  cmake -S "$root/examples/leader" -B "$work/leader" -G Ninja "${cmakeArgs[@]}" >/dev/null
  cmake --build "$work/leader" >/dev/null
  expect_usage "find_package ${prefix:-(system)}" "Usage: leader" "$work/leader/leader"

  # shellcheck disable=SC2046 # pkg-config output is a list of flags
  g++ -std=c++20 "$root/examples/leader/leader.cpp" -o "$work/leader-pc" \
    $(pkg-config --cflags --libs kestry)
  expect_usage "pkg-config ${prefix:-(system)}" "Usage: leader" "$work/leader-pc"

  expect_usage "installed cmd ${prefix:-(system)}" "Usage: cmd <board id> <session id>" \
    "${prefix:-/usr}/bin/cmd"
}

embedded() {
  # Embedded, kestry builds only the library: configuring must not even look for what the
  # programs need (a REQUIRED package that is disabled fails the configuration).
  local hidden=(--no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON -DKESTRY_SCDOC=KESTRY_SCDOC-NOTFOUND)
  cmake -S "$root/examples/embed" -B "$work/subdirectory" -G Ninja \
    -DKESTRY_EMBED=subdirectory "${hidden[@]}" "$@" >/dev/null
  cmake --build "$work/subdirectory" >/dev/null
  expect_usage "add_subdirectory" "Usage: leader" "$work/subdirectory/leader"

  # The archive holds the checkout as it is, uncommitted changes included, as a release would.
  (cd "$root" && git ls-files --cached --others --exclude-standard -z |
    tar --null --files-from=- --transform 's|^|kestry/|' -czf "$work/kestry.tar.gz")
  cmake -S "$root/examples/embed" -B "$work/fetchcontent" -G Ninja -DKESTRY_EMBED=fetchcontent \
    -DKESTRY_URL="$work/kestry.tar.gz" "${hidden[@]}" "$@" >/dev/null
  cmake --build "$work/fetchcontent" >/dev/null
  expect_usage "FetchContent" "Usage: leader" "$work/fetchcontent/leader"
}

case ${1:-} in
  installed | embedded)
    how=$1
    shift
    "$how" "$@"
    ;;
  *)
    echo "Usage: examples/build-leader.sh installed [prefix] | embedded [cmake args...]" >&2
    exit 2
    ;;
esac
