#!/usr/bin/env bash
# Checks that test processes run the way ctest runs them leave nothing in the temporary
# folder they share, however much the program and WebKit wrote while they ran: each test
# of the filter runs as a process of its own under the binary's runner, one after the
# other, and the temporary folder must then hold what it held before. Under the runner it
# is this check's own, so nothing else writes there meanwhile.
# Usage: check_tests_leave_nothing.sh <gtest filter> <test binary> [the binary's runner]
set -euo pipefail
filter=$1
binary=$2
runner=()
if [[ -n "${3:-}" ]]; then runner=("$3"); fi

fail() {
  echo "check_tests_leave_nothing: $*" >&2
  exit 1
}

shared=${TMPDIR:-/tmp}
contents() { (cd "$shared" && find . -mindepth 1 | sort); }
before=$(contents)
mapfile -t tests < <("${runner[@]}" "$binary" --gtest_list_tests --gtest_filter="$filter" |
  awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }')
((${#tests[@]} > 0)) || fail "no test matches $filter"
for test in "${tests[@]}"; do
  if ! output=$("${runner[@]}" "$binary" --gtest_filter="$test" 2>&1); then
    echo "$output" >&2
    fail "$test failed"
  fi
done
left=$(comm -13 <(echo "$before") <(contents) | head -n 20)
[[ -z "$left" ]] || fail "${#tests[@]} tests ($filter) left in the temporary folder $shared:
$left"
echo "check_tests_leave_nothing: ok (${#tests[@]} tests)"
