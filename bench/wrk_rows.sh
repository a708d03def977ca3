# Sourced by the serve benchmarks: wrk's figures as table rows, a process's memory, and the
# fixture they measure. `seconds` is the length of each run; `build`, `work` and `threads` are
# the script's.

run() {  # label url -> one row: label, requests/s, p50, p99
  local out rate p50 p99
  out=$(wrk -t4 -c64 -d"${seconds}s" --latency "$2")
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '| %s | %s | %s | %s |\n' "$1" "$rate" "$p50" "$p99"
}

memory() {  # pid -> "VmRSS now, VmHWM peak"
  awk '/^VmRSS:/ {rss = $2} /^VmHWM:/ {hwm = $2} END {printf "%.1f MB now, %.1f MB peak", rss / 1024, hwm / 1024}' \
    "/proc/$1/status"
}

# The fixture owns the loopback service and kestry serve; it speaks one line at a time, on
# descriptors 3 and 4, through ask. Sets fixture_pid.
start_fixture() {  # members
  rm -f "$work/to-fixture" "$work/from-fixture"
  mkfifo "$work/to-fixture" "$work/from-fixture"
  "$build/tests/serve/serve_browser_fixture" "$build/app/kestry_loopback" "$1" "$threads" \
    <"$work/to-fixture" >"$work/from-fixture" &
  fixture_pid=$!
  exec 3>"$work/to-fixture" 4<"$work/from-fixture"
}

ask() {  # line -> the fixture's answer
  echo "$1" >&3
  read -r _ answer <&4
  echo "$answer"
}
