#!/usr/bin/env bash
# Completes a table of command lines with completions/kestry under bash-completion and compares
# what is offered with what should be; ends with 77 (skipped) when bash-completion is missing.
#   completions/kestry-test.sh
set -euo pipefail

framework=/usr/share/bash-completion/bash_completion
if [[ ! -r $framework ]]; then
  echo "bash-completion is not installed (Debian: bash-completion)"
  exit 77
fi
# shellcheck source=/dev/null
source "$framework"
# shellcheck source=completions/kestry
source "$(dirname "$0")/kestry"

# The words of $1, one space apart, in sorted order.
sorted() {
  tr ' ' '\n' <<<"$1" | grep -v '^$' | sort | paste -sd ' ' || true
}

failures=0
# expect "<command line, the last word being completed>" "<the words that should be offered>"
expect() {
  local line=$1 want=$2 got
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _kestry kestry "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got=$(sorted "${COMPREPLY[*]}")
  want=$(sorted "$want")
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$line': offered '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

common="--board --config --help --session-file --user-agent-contact --verbose --version --year"
expect "kestry " "config serve show watch"
expect "kestry w" "watch"
expect "kestry --" "--help --version"
expect "kestry show --" "$common --at --color --day --demo --format --merge --sort"
expect "kestry watch --" "$common --announce-existing --demo --dry-run --every --group --max-rate --notify --notify-file --notify-format --once --state --summary-at --test"
expect "kestry serve --" "$common --access-log --allow-host --demo --listen --screen --threads --title"
expect "kestry serve --listen " ""
expect "kestry serve --threads " ""
expect "kestry serve --screen " "auto tv"
expect "kestry serve --title " ""
expect "kestry config --" "$common"
expect "kestry c" "config"
expect "kestry --board 1 show --f" "--format"
expect "kestry show --sort " "delta local stars"
expect "kestry --year 2021 show --day 2" "2 20 21 22 23 24 25"
expect "kestry show --year 2024 --day 2" "2 20 21 22 23 24 25"
expect "kestry show --year 2026 --day 1" "1 10 11 12"
expect "kestry --year 2025 show --day 2" "2"
expect "kestry show --day l" "latest"
expect "kestry show --at " ""
expect "kestry show --format " "json table tsv"
expect "kestry show --color a" "always auto"
expect "kestry watch --notify-format " "discord json slack"
expect "kestry watch --notify " ""
expect "kestry watch --notify-fi" "--notify-file"
expect "kestry watch --group " "change poll"
expect "kestry watch --max-rate " ""
expect "kestry show --board " ""

if [[ $failures -ne 0 ]]; then
  exit 1
fi
echo "completion: every case as expected"
