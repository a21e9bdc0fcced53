#!/usr/bin/env bash
# The updater's main job, end to end, without hardware: pack sample firmware into the
# updater, simulate the device on a pseudo-terminal named COM7, let the updater program
# it in FULLAUTO mode, and check that the device's memory now equals the image.
# Run it twice: the second run finds the device already up to date (result 5).
set -uo pipefail
cd "$(dirname "$0")"
bin=${ISP_BIN:-build/bin}
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen

work=${ISP_DEMO_DIR:-/tmp/isp-demo}
mkdir -p "$work"
type=${ISP_DEMO_TYPE:-12}       # a GSM module

# What the simulator knows of the type: the image it takes, its line, and what it needs
# beyond a plain start (see isp-devsim --list-types).
row=$($bin/isp-devsim --list-types | awk -v t="$type" '$1 == t')
if [ -z "$row" ]; then
  echo "demo: the simulator has no device of type $type (see $bin/isp-devsim --list-types)" >&2
  exit 1
fi
field() { awk -v k="$1:" '{for (i = 1; i < NF; ++i) if ($i == k) print $(i + 1)}' <<<"$row"; }
if [ "$(field link)" != serial ]; then
  echo "demo: type $type is a USB device; the demo drives a serial line" >&2
  exit 1
fi
kind=${ISP_DEMO_SIZE_KIND:-$(field kinds)}
case "$kind" in
  head:*) entry=head image=(--entry head --processors "${kind#head:}") ;;
  tail) entry=tail image=(--entry tail) ;;
  *) entry=size-keyed image=(--size-kind "$kind") ;;
esac
device=()
[[ ",$(field needs)," == *,in-loader,* ]] && device+=(--in-loader)
[[ ",$(field needs)," == *,power-cycle,* ]] && device+=(--power-cycle-after 200)

echo "== sample firmware for device type $type ($kind), packed into the updater"
$bin/isp-pack image -o "$work/firmware.bin" --type "$(field image-type)" "${image[@]}" \
  --version 2.14 --date 2026-11-30 --name "Demo firmware" --language ENGLISH || exit 1
$bin/isp-pack build --updater $bin/isp -o "$work/isp-demo" "$entry:$work/firmware.bin" || exit 1
$bin/isp-pack list "$work/isp-demo"

cat > "$work/isp.ini" <<INI
[ports]
COM7 = $work/com7
INI
export ISP_CONFIG="$work/isp.ini"

# The device keeps its memory between runs of the demo.
# One memory per type: another type's memory would be a device holding foreign firmware.
memory="$work/device-memory-$type.bin"
start=()
[ -f "$memory" ] && start=(--image "$memory")

echo "== simulated device on $work/com7 (COM7)"
$bin/isp-devsim --type "$type" --link "$work/com7" --memory-out "$memory" "${device[@]}" "${start[@]}" &
sim=$!
for _ in $(seq 50); do [ -e "$work/com7" ] && break; sleep 0.1; done

echo "== isp 7 FULLAUTO"
"$work/isp-demo" 7 FULLAUTO 2>/dev/null
code=$?
kill -TERM $sim 2>/dev/null
wait $sim 2>/dev/null

echo "== result"
echo "isp exit code: $code (6 = written and verified, 5 = already up to date)"
check=(--type "$type")
[ "$entry" = head ] && check=(--entry head)
$bin/isp-pack check-memory --image "$work/firmware.bin" --memory "$memory" "${check[@]}"
