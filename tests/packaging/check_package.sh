#!/usr/bin/env bash
# Installs the build into a staging root and packs the Debian package, then checks that
# both hold the program, a valid desktop entry and the icons in their standard places.
# Usage: check_package.sh <build folder>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_package: $*" >&2
  exit 1
}

files=(
  usr/bin/lumra-desktop
  usr/share/applications/chat.lumra.desktop.desktop
  usr/share/icons/hicolor/32x32/apps/chat.lumra.desktop.png
  usr/share/icons/hicolor/128x128/apps/chat.lumra.desktop.png
)

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
for file in "${files[@]}"; do
  [[ -f "$work/root/$file" ]] || fail "cmake --install did not put $file in place"
done
[[ -x "$work/root/usr/bin/lumra-desktop" ]] || fail "the program is not executable"
entry="$work/root/usr/share/applications/chat.lumra.desktop.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
grep -qx 'Categories=Network;InstantMessaging;' "$entry" || fail "the desktop entry lacks its categories"
grep -qx 'Exec=lumra-desktop' "$entry" || fail "the desktop entry does not start the program"
grep -qx 'Icon=chat.lumra.desktop' "$entry" || fail "the desktop entry does not name the installed icon"
[[ "$(file -b "$work/root/usr/share/icons/hicolor/32x32/apps/chat.lumra.desktop.png")" == "PNG image data, 32 x 32,"* ]] ||
  fail "the 32x32 icon is not a 32 x 32 PNG"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >/dev/null
debs=("$work"/deb/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "cpack built no single .deb"
contents=$(dpkg-deb -c "${debs[0]}")
for file in "${files[@]}"; do
  grep -q " \./$file\$" <<<"$contents" || fail "the .deb lacks $file"
done
depends=$(dpkg-deb -f "${debs[0]}" Depends)
for package in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsodium23; do
  grep -q "$package" <<<"$depends" || fail "the .deb does not depend on $package"
done
[[ "$(dpkg-deb -f "${debs[0]}" Package)" == lumra-desktop ]] || fail "the .deb has another package name"
[[ "$(dpkg-deb -f "${debs[0]}" Version)" == 0.1.2 ]] || fail "the .deb has another version"
echo "check_package: ok"
