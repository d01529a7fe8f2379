#!/usr/bin/env bash
# Checks the runner that every test process runs under: two runs get a HOME, TMPDIR and
# XDG_RUNTIME_DIR of their own inside the temporary folder they were given; whatever a run
# leaves there, also through a process it left behind that writes after it ended, is gone
# once the runner ends; and the runner ends as its program did.
# Usage: check_isolated_run.sh <lumra_isolated_run>
set -euo pipefail
runner=$1
source "$(dirname "$0")/../packaging/common.sh"

shared="$work/shared"
mkdir "$shared"
# Leaves a file in each of its folders, and a process that writes to its home after the
# program has ended.
program='
  echo "$HOME $TMPDIR $XDG_RUNTIME_DIR"
  touch "$HOME/file" "$TMPDIR/file" "$XDG_RUNTIME_DIR/file"
  (sleep 1; mkdir -p "$HOME/.cache/late" && touch "$HOME/.cache/late/file") </dev/null >/dev/null 2>&1 &
  exit "$1"'

status=0
first=$(TMPDIR=$shared "$runner" bash -c "$program" - 3) || status=$?
((status == 3)) || fail "the runner ended with $status where its program ended with 3"
second=$(TMPDIR=$shared "$runner" bash -c "$program" - 0) || fail "the runner failed where its program did not"
read -r -a folders <<<"$first $second"
((${#folders[@]} == 6)) || fail "a run was not given a HOME, TMPDIR and XDG_RUNTIME_DIR: $first / $second"
for folder in "${folders[@]}"; do
  [[ "$folder" == "$shared"/* ]] || fail "$folder is not in the temporary folder the runner was given"
done
[[ "$(printf '%s\n' "${folders[@]}" | sort -u | wc -l)" == 6 ]] ||
  fail "two runs, or two folders of one run, share a folder: $first / $second"
left=$(ls -A "$shared")
[[ -z "$left" ]] || fail "the runs left $left in the temporary folder"

status=0
TMPDIR=$shared "$runner" bash -c 'kill -TERM $$' || status=$?
((status == 128 + 15)) || fail "the runner ended with $status where its program was ended by SIGTERM"
echo "check_isolated_run: ok"
