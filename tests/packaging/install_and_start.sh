#!/usr/bin/env bash
# Installs the package with dpkg into a throwaway root and starts the installed program on
# the session's display until its window shows, in a temporary home folder. The root
# holds nothing but the package: the program's libraries are the host's.
# Run under scripts/with-desktop-session.
# Usage: install_and_start.sh <folder holding the package>
set -euo pipefail
deb=$(echo "$1"/*.deb)
work=$(mktemp -d)
program_pid=
stop_program() {
  if [[ -n "$program_pid" ]]; then
    kill -KILL "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_program EXIT

fail() {
  echo "install_and_start: $*" >&2
  if [[ -s "$work/program.log" ]]; then
    echo "--- what the program wrote:" >&2
    tail -n 40 "$work/program.log" >&2
  fi
  exit 1
}

[[ -f "$deb" ]] || fail "no package in $1"
[[ -n "${DISPLAY:-}" ]] || fail "no display: run under scripts/with-desktop-session"

# An empty dpkg database of the root's own. Its dependencies are installed on the host,
# not in the root, so dpkg is told not to look for them there. fakeroot lets a developer
# who is not root run it; dpkg looks for its helpers (ldconfig) in the sbin folders.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
PATH="/usr/sbin:/sbin:$PATH" fakeroot dpkg --root="$root" --force-depends --log=/dev/null -i "$deb" \
  >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i did not install the package"; }
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' lumra-desktop)
[[ "$status" == "install ok installed 0.1.2" ]] || fail "dpkg reports the package as: $status"
program="$root/usr/bin/lumra-desktop"
[[ -x "$program" ]] || fail "the installed package has no executable program"
if ldd "$program" | grep -q 'not found'; then
  ldd "$program" | grep 'not found' >&2
  fail "the installed program's libraries are not all on this system"
fi

# The home folder and everything the program keeps are the test's own. Proxies that lead
# to a closed loopback port keep anything the start page tries to reach on this machine.
home="$work/home"
mkdir "$home"
env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
  all_proxy=http://127.0.0.1:9 no_proxy= \
  "$program" </dev/null >"$work/program.log" 2>&1 &
program_pid=$!

# Waits for a shown window of this very process (GTK puts its process id on its windows),
# with a generous bound that only catches a program that never shows one.
window=
for _ in $(seq 1 600); do
  kill -0 "$program_pid" 2>/dev/null || fail "the installed program ended before it showed a window"
  window=$(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | head -n 1 || true)
  [[ -n "$window" ]] && break
  sleep 0.1
done
[[ -n "$window" ]] || fail "the installed program showed no window within a minute"
[[ "$(readlink "/proc/$program_pid/exe")" == "$(realpath "$program")" ]] ||
  fail "the window belongs to another program than the installed one"
[[ -d "$home/Lumra" ]] || fail "the program did not lay out its vault folder in the temporary home"

# Asked to quit, it ends by itself.
kill -TERM "$program_pid"
for _ in $(seq 1 300); do
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$program_pid" 2>/dev/null && fail "the installed program did not end on SIGTERM within 30 seconds"
wait "$program_pid" || true
program_pid=
echo "install_and_start: ok"
