#!/usr/bin/env bash
# CI step: builds the Debian package and its debug-symbol package from an existing build
# folder, unpacks them into scratch roots, checks what a Debian system expects of the
# package and runs the installed programs from there. Usage: check_package.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() { echo "check_package: $*" >&2; exit 1; }
cmake --build "$build" --target isp isp-pack isp-devsim isp-permd >/dev/null
rm -f "$build"/isp_*.deb "$build"/isp-dbgsym_*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/isp_*.deb)
ddeb=$(ls "$build"/isp-dbgsym_*.ddeb 2>/dev/null) || fail "no debug-symbol package beside $deb"
root=$(mktemp -d)
dbgroot=$(mktemp -d)
trap 'rm -rf "$root" "$dbgroot"' EXIT
dpkg -x "$deb" "$root"
dpkg -x "$ddeb" "$dbgroot"
programs="isp isp-pack isp-devsim isp-permd"

for f in usr/bin/isp usr/bin/isp-pack usr/bin/isp-devsim usr/bin/isp-permd \
         usr/share/man/man1/isp.1.gz usr/share/applications/isp.desktop \
         usr/share/icons/hicolor/scalable/apps/isp.svg usr/share/icons/hicolor/64x64/apps/isp.png \
         usr/lib/udev/rules.d/70-isp-hid.rules usr/lib/udev/rules.d/70-isp-serial.rules \
         usr/share/doc/isp/README.md usr/share/doc/isp/copyright usr/share/doc/isp/changelog.gz; do
  [ -e "$root/$f" ] || fail "$f is missing from $deb"
done
grep -q 'ID_MM_DEVICE_IGNORE' "$root/usr/lib/udev/rules.d/70-isp-serial.rules" || fail "no ModemManager rule"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libhidapi-hidraw0 libssl3; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
control() { dpkg-deb -f "$deb" "$1"; }
[ -z "$(control Recommends)" ] || fail "Recommends pulls packages in: $(control Recommends)"
[[ "$(control Maintainer)" != *@localhost* ]] || fail "Maintainer has no real address: $(control Maintainer)"
head -1 "$root/usr/share/doc/isp/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
[ "$(zcat "$root/usr/share/doc/isp/changelog.gz" | sed -n '1s/^isp (\([^)]*\)).*/\1/p')" = "$(control Version)" ] ||
  fail "changelog.gz does not begin with version $(control Version)"

# Stripped programs; their debug information in the .ddeb, found by build ID.
for p in $programs; do
  # (readelf's words are taken whole first: grep -q would end the pipe early.)
  sections=$(readelf -S --wide "$root/usr/bin/$p") || fail "usr/bin/$p is no ELF file"
  [[ $sections != *.debug_info* ]] || fail "usr/bin/$p is not stripped"
  id=$(readelf -n "$root/usr/bin/$p" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ] || fail "usr/bin/$p has no build ID"
  debug="$dbgroot/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  sections=$(readelf -S --wide "$debug" 2>/dev/null || true)
  [[ $sections == *.debug_info* ]] || fail "$ddeb lacks the debug information of $p"
done
[ "$(dpkg-deb -f "$ddeb" Depends)" = "isp (= $(control Version))" ] || fail "$ddeb depends on '$(dpkg-deb -f "$ddeb" Depends)'"
dpkg-deb -e "$ddeb" "$dbgroot/DEBIAN"
! grep -q '^[0-9a-f]*  /' "$dbgroot/DEBIAN/md5sums" || fail "$ddeb's md5sums name absolute paths"
(cd "$dbgroot" && md5sum --check --quiet --strict DEBIAN/md5sums) >/dev/null ||
  fail "$ddeb's md5sums do not list its files as they are"
[ -e "$dbgroot/usr/share/doc/isp-dbgsym" ] || [ -L "$dbgroot/usr/share/doc/isp-dbgsym" ] ||
  fail "$ddeb has no usr/share/doc/isp-dbgsym"

# Manual pages: gzipped, dated and versioned; no page left uncompressed.
for p in $programs; do
  page="$root/usr/share/man/man1/$p.1.gz"
  gzip -t "$page" || fail "$p.1.gz is no gzip file"
  heading=$(zcat "$page")
  heading=${heading%%$'\n'*}
  [[ $heading =~ ^\.TH\ [A-Z-]+\ 1\ \"[0-9]{4}-[0-9]{2}-[0-9]{2}\"\ \"isp\ $(control Version)\" ]] ||
    fail "$p.1.gz has no date or version: $heading"
done
! ls "$root"/usr/share/man/man1/*.1 >/dev/null 2>&1 || fail "uncompressed manual pages"

# Shell completion under each program's name, completing all four.
for p in $programs; do
  [ -e "$root/usr/share/bash-completion/completions/$p" ] || fail "no bash completion named $p"
done
bash -c 'source "$1" && complete -p isp isp-pack isp-devsim isp-permd' _ \
  "$root/usr/share/bash-completion/completions/isp-pack" >/dev/null || fail "the bash completion does not load"

version=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/isp" --version)
[[ "$version" == "isp "* ]] || fail "installed isp --version said '$version'"
help=$("$root/usr/bin/isp-devsim" --help) || fail "installed isp-devsim --help failed"
[[ "$help" == *"--type"* ]] || fail "installed isp-devsim --help said no --type"
echo "check_package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) installs and runs ($version)," \
     "isp $(du -k "$root/usr/bin/isp" | cut -f1) KiB; debug symbols in $(basename "$ddeb")"
