#!/usr/bin/env bash
# Runs lintian on the package: no error and no warning may remain, and none of its
# hardening hints (bind-now is only an informational one).
# Usage: lintian_package.sh <folder holding the package>
set -euo pipefail
deb=$(echo "$1"/*.deb)
[[ -f "$deb" ]] || { echo "lintian_package: no package in $1" >&2; exit 1; }

options=(--display-info --fail-on error,warning)
# CI and setups run as root; lintian only asks not to.
if ((EUID == 0)); then options+=(--allow-root); fi
status=0
report=$(lintian "${options[@]}" "$deb" 2>&1) || status=$?
if [[ -n "$report" ]]; then echo "$report"; fi
if ((status != 0)); then
  echo "lintian_package: lintian finds errors or warnings in the package" >&2
  exit 1
fi
if grep -q ': hardening-' <<<"$report"; then
  echo "lintian_package: lintian finds the program unhardened" >&2
  exit 1
fi
echo "lintian_package: ok"
