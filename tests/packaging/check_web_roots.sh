#!/usr/bin/env bash
# Checks that a local certificate authority of the build machine does not reach the TLS
# roots compiled into the program. The step that writes them runs twice: as it is, and
# with an authority installed the way update-ca-certificates installs one (its file in
# /usr/local/share/ca-certificates, linked from /etc/ssl/certs and appended to the bundle
# there). Both runs must write the same bytes, without the local authority. The machine
# stays untouched: the authority is mounted only in a mount namespace of the check's own.
# Exits with 77 (skipped) where the system lets it make no such namespace.
# Usage: check_web_roots.sh <cmake> <the step's script> <certificate folder> <source template>
set -euo pipefail
cmake=$1
script=$2
ca_folder=$3
template=$4
source "$(dirname "$0")/common.sh"

step=("$cmake" -D "CA_FOLDER=$ca_folder" -D "TEMPLATE=$template")

[[ -d /usr/local/share/ca-certificates ]] ||
  fail "/usr/local/share/ca-certificates is missing: install the ca-certificates package"
mkdir "$work/local"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=Build Machine Local Test CA" -keyout /dev/null -out "$work/local/build-machine-local.crt" 2>/dev/null
cp -a /etc/ssl/certs "$work/etc-certs"
cp "$work/local/build-machine-local.crt" "$work/etc-certs/build-machine-local.pem"
cat "$work/local/build-machine-local.crt" >>"$work/etc-certs/ca-certificates.crt"

namespace=(unshare --mount --propagation private)
if ((EUID != 0)); then namespace+=(--map-root-user); fi
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "check_web_roots: this system gives the check no mount namespace" >&2
  exit 77
fi
"${step[@]}" -D "OUTPUT=$work/plain.cpp" -P "$script"
"${namespace[@]}" bash -euc '
  mount --bind "$1/local" /usr/local/share/ca-certificates
  mount --bind "$1/etc-certs" /etc/ssl/certs
  shift
  "$@"' - "$work" "${step[@]}" -D "OUTPUT=$work/with-local.cpp" -P "$script"

# The first line of the authority's base64 holds its random serial number.
grep -qF "$(sed -n 2p "$work/local/build-machine-local.crt")" "$work/with-local.cpp" &&
  fail "the local authority of the build machine is compiled in"
cmp "$work/plain.cpp" "$work/with-local.cpp" || fail "a local authority changes the compiled-in roots"
echo "check_web_roots: ok"
