#!/usr/bin/env bash
# CI step: builds the Debian package from an existing build folder, unpacks it into a
# scratch root and runs the installed programs from there. Usage: check_package.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target isp isp-pack isp-devsim isp-permd >/dev/null
rm -f "$build"/isp_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/isp_*.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

fail() { echo "check_package: $*" >&2; exit 1; }
for f in usr/bin/isp usr/bin/isp-pack usr/bin/isp-devsim usr/bin/isp-permd \
         usr/share/man/man1/isp.1 usr/share/applications/isp.desktop \
         usr/share/icons/hicolor/scalable/apps/isp.svg usr/share/icons/hicolor/64x64/apps/isp.png \
         usr/lib/udev/rules.d/70-isp-hid.rules usr/lib/udev/rules.d/70-isp-serial.rules \
         usr/share/doc/isp/README.md; do
  [ -e "$root/$f" ] || fail "$f is missing from $deb"
done
grep -q 'ID_MM_DEVICE_IGNORE' "$root/usr/lib/udev/rules.d/70-isp-serial.rules" || fail "no ModemManager rule"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libhidapi-hidraw0 libssl3; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
version=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/isp" --version)
[[ "$version" == "isp "* ]] || fail "installed isp --version said '$version'"
help=$("$root/usr/bin/isp-devsim" --help) || fail "installed isp-devsim --help failed"
[[ "$help" == *"--type"* ]] || fail "installed isp-devsim --help said no --type"
echo "check_package: $(basename "$deb") installs and runs ($version)"
