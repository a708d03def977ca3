# Sourced by the serve benchmarks: wrk's figures as table rows, and a process's memory.
# `seconds` is the length of each run.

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
