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
sizekind=${ISP_DEMO_SIZE_KIND:-SK7}

echo "== sample firmware for device type $type, packed into the updater"
$bin/isp-pack image -o "$work/firmware.bin" --type "$type" --size-kind "$sizekind" \
  --version 2.14 --date 2026-11-30 --name "Demo firmware" --language ENGLISH || exit 1
$bin/isp-pack build --updater $bin/isp -o "$work/isp-demo" "size-keyed:$work/firmware.bin" || exit 1
$bin/isp-pack list "$work/isp-demo"

cat > "$work/isp.ini" <<INI
[ports]
COM7 = $work/com7
INI
export ISP_CONFIG="$work/isp.ini"

# The device keeps its memory between runs of the demo.
memory="$work/device-memory.bin"
start=()
[ -f "$memory" ] && start=(--image "$memory")

echo "== simulated device on $work/com7 (COM7)"
$bin/isp-devsim --type "$type" --link "$work/com7" --memory-out "$memory" "${start[@]}" &
sim=$!
for _ in $(seq 50); do [ -e "$work/com7" ] && break; sleep 0.1; done

echo "== isp 7 FULLAUTO"
"$work/isp-demo" 7 FULLAUTO 2>/dev/null
code=$?
kill -TERM $sim 2>/dev/null
wait $sim 2>/dev/null

echo "== result"
echo "isp exit code: $code (6 = written and verified, 5 = already up to date)"
$bin/isp-pack check-memory --image "$work/firmware.bin" --memory "$memory" --type "$type"
