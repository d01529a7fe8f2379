# Sourced by the packaging checks: a scratch folder that is gone when the check ends, and
# a failure that names the check.
check_name=$(basename "$0" .sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$check_name: $*" >&2
  exit 1
}
