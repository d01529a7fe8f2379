#!/usr/bin/env bash
# Checks that the package depends on the sources alone. Two clean builds in different
# folders at different times by different people differ in four ways, and each is checked
# here without a second build of the program:
#   - the time of packing and the times of the files: every time stamp in the package
#     (the archive's member headers, the gzip headers, the control and data trees) must be
#     the time of the last commit;
#   - the umask of whoever packs: every member of the archive must be 0644 and every folder
#     of the package 0755, the folders also when cpack itself runs under umask 077;
#   - the folder of the packing: the build is packed again in another folder, later, under
#     umask 077, and the two packages must be the same bytes;
#   - the source and build folders: they must not occur in the program as built, debug
#     information included, since the build ID that stays after stripping is taken over it.
# Usage: check_reproducible.sh <source folder> <build folder> <folder holding the package>
#                              <the program as built>
set -euo pipefail
source_dir=$1
build=$2
first=$(echo "$3"/*.deb)
program=$4
source "$(dirname "$0")/common.sh"

[[ -f "$first" ]] || fail "no package in $3"
if [[ -n "${SOURCE_DATE_EPOCH:-}" ]]; then
  epoch=$SOURCE_DATE_EPOCH
elif ! epoch=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null); then
  epoch=$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Timestamp)
fi

# Checks a package's time stamps and modes (see above); "folders" checks the modes of the
# data tree's folders alone.
check_members() {
  python3 - "$@" <<'EOF'
import gzip, io, lzma, struct, sys, tarfile

deb_path, epoch, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wrong = []

def check(place, stamp):
    if stamp != epoch and what == "all":
        wrong.append(f"{place}: {stamp}")

def check_mode(place, mode, expected):
    if mode != expected:
        wrong.append(f"{place}: mode {mode:o}, not {expected:o}")

with open(deb_path, "rb") as deb:
    data = deb.read()
if not data.startswith(b"!<arch>\n"):
    sys.exit(f"check_reproducible: {deb_path} is not an ar archive")
offset = 8
while offset < len(data):
    header = data[offset:offset + 60]
    name = header[0:16].decode().strip()
    check(f"ar member {name}", int(header[16:28]))
    if what == "all":
        check_mode(f"ar member {name}", int(header[40:48], 8), 0o100644)
    size = int(header[48:58])
    member = data[offset + 60:offset + 60 + size]
    offset += 60 + size + (size & 1)
    if name.endswith(".gz"):
        # A gzip header's time is either none (0) or the package's.
        stamp = struct.unpack("<I", member[4:8])[0]
        if stamp != 0:
            check(f"gzip header of {name}", stamp)
        member = gzip.decompress(member)
    elif name.endswith(".xz"):
        member = lzma.decompress(member)
    elif not name.endswith(".tar"):
        continue
    with tarfile.open(fileobj=io.BytesIO(member)) as tar:
        for entry in tar:
            check(f"{name}: {entry.name}", entry.mtime)
            if entry.isdir() and name.startswith("data."):
                check_mode(f"{name}: {entry.name}", entry.mode, 0o755)

if wrong:
    sys.exit(f"check_reproducible: in {deb_path}, with the last commit at {epoch}:\n  " + "\n  ".join(wrong))
EOF
}
check_members "$first" "$epoch" all

# cpack alone, as a developer may run it, stages the folders through the umask too.
(umask 077 && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/bare" >/dev/null)
check_members "$(echo "$work"/bare/*.deb)" "$epoch" folders

# Packs in a later second than the first package, so that a time stamp taken from the
# clock could not match by chance.
sleep 1
second=$(umask 077 && "$(dirname "$0")/../../scripts/pack" "$build" "$work/again")
cmp "$first" "$second" || fail "packing the same build again in another folder under umask 077 gives other bytes"

for folder in "$(realpath "$source_dir")" "$(realpath "$build")"; do
  if grep -qaF -- "$folder" "$program"; then
    fail "the built program holds the folder $folder"
  fi
done
echo "check_reproducible: ok"
