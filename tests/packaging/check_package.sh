#!/usr/bin/env bash
# Installs the build into a staging root and packs the Debian package, then checks that
# both hold the program, a valid desktop entry, the icons, the copyright file, the
# changelog and the manual page in their standard places, and that the package states its
# dependencies and carries a stripped, hardened program. Leaves the package in the
# output folder for the packaging tests that follow.
# Usage: check_package.sh <build folder> <output folder>
set -euo pipefail
build=$1
output=$2
source "$(dirname "$0")/common.sh"

doc=usr/share/doc/lumra-desktop
files=(
  usr/bin/lumra-desktop
  usr/libexec/lumra-desktop/install-update
  usr/share/applications/chat.lumra.desktop.desktop
  usr/share/icons/hicolor/32x32/apps/chat.lumra.desktop.png
  usr/share/icons/hicolor/128x128/apps/chat.lumra.desktop.png
  "$doc/copyright"
  "$doc/changelog.gz"
  usr/share/man/man1/lumra-desktop.1.gz
)

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
for file in "${files[@]}"; do
  [[ -f "$work/root/$file" ]] || fail "cmake --install did not put $file in place"
done
[[ -x "$work/root/usr/bin/lumra-desktop" ]] || fail "the program is not executable"
[[ -x "$work/root/usr/libexec/lumra-desktop/install-update" ]] || fail "the update helper is not executable"
entry="$work/root/usr/share/applications/chat.lumra.desktop.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
grep -qx 'Categories=Network;InstantMessaging;' "$entry" || fail "the desktop entry lacks its categories"
grep -q '^Keywords=.*chat;' "$entry" || fail "the desktop entry lacks its search keywords"
grep -qx 'Exec=lumra-desktop' "$entry" || fail "the desktop entry does not start the program"
grep -qx 'Icon=chat.lumra.desktop' "$entry" || fail "the desktop entry does not name the installed icon"
[[ "$(file -b "$work/root/usr/share/icons/hicolor/32x32/apps/chat.lumra.desktop.png")" == "PNG image data, 32 x 32,"* ]] ||
  fail "the 32x32 icon is not a 32 x 32 PNG"
# Debian's changelog as dpkg reads it, naming the version that is packed.
[[ "$(dpkg-parsechangelog -l "$work/root/$doc/changelog.gz" -S Version)" == 0.1.2 ]] ||
  fail "the changelog's latest entry is not version 0.1.2"
manual=$(man -l "$work/root/usr/share/man/man1/lumra-desktop.1.gz" 2>&1)
grep -q '^NAME' <<<"$manual" || fail "the manual page does not format"

"$(dirname "$0")/../../scripts/pack" "$build" "$work/deb" >/dev/null
debs=("$work"/deb/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "cpack built no single .deb"
deb=${debs[0]}
contents=$(dpkg-deb -c "$deb")
for file in "${files[@]}"; do
  grep -q " \./$file\$" <<<"$contents" || fail "the .deb lacks $file"
done
[[ "$(dpkg-deb -f "$deb" Package)" == lumra-desktop ]] || fail "the .deb has another package name"
[[ "$(dpkg-deb -f "$deb" Version)" == 0.1.2 ]] || fail "the .deb has another version"
[[ "$(dpkg-deb -f "$deb" Maintainer)" == "Lumra Desktop developers <"*">" ]] ||
  fail "the .deb names another maintainer"
[[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 3 ]] || fail "the .deb has no extended description"

# dpkg-shlibdeps' part names the C and C++ run-times with their minimum versions; the
# libraries the program links come from it too.
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6 libglib2.0-0 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsodium23 \
  libssl3 libdeflate0 libbrotli1 fonts-noto-color-emoji libayatana-appindicator3-1; do
  pattern=$(sed 's/[.+]/\\&/g' <<<"$package")
  grep -Eq "(^|, )$pattern( \(>= [^)]+\))?(,|$| \|)" <<<"$depends" || fail "the .deb does not depend on $package"
done
grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" || fail "the .deb's dependency on libc6 names no version"

# The packed program: stripped, and hardened (bind-now with relro, fortified calls, PIE).
dpkg-deb -x "$deb" "$work/unpacked"
program="$work/unpacked/usr/bin/lumra-desktop"
sections=$(readelf -SW "$program")
if grep -Eq ' \.(symtab|debug_[a-z]+) ' <<<"$sections"; then
  fail "the packed program still carries symbols or debug information"
fi
# Whole outputs are read before they are searched: grep -q would stop reading early.
segments=$(readelf -lW "$program")
dynamic=$(readelf -dW "$program")
header=$(readelf -hW "$program")
symbols=$(readelf --dyn-syms -W "$program")
grep -q 'GNU_RELRO' <<<"$segments" || fail "the packed program has no relro segment"
grep -Eq '\(FLAGS_1\).*\bNOW\b|\(BIND_NOW\)' <<<"$dynamic" || fail "the packed program is not bound at start"
grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "the packed program is not position-independent"
grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$symbols" || fail "the packed program calls no fortified functions"

# What the program starts by its installed path (itself again after an update, when the
# path it was started from holds nothing) is where the package puts it. The build lists
# the paths it compiles in.
paths="$build/packaging/program-paths"
[[ -s "$paths" ]] || fail "the build lists no installed path of the program's own"
while read -r path; do
  [[ -f "$work/unpacked$path" ]] || fail "the program names $path, which the package does not hold"
done <"$paths"

mkdir -p "$output"
rm -f "$output"/*.deb
cp "$deb" "$output/"
echo "check_package: ok"
