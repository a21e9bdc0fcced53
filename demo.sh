#!/usr/bin/env bash
# The updater's main job on what this build carries. Without a display it runs offscreen.
set -euo pipefail
cd "$(dirname "$0")"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
build/bin/isp "$@" || code=$?
echo "isp exit code: ${code:-0}"
