#!/usr/bin/env bash
# The updater's main job on what this build carries: an automatic run on COM3.
# Without a display it runs offscreen and prints its status lines.
set -uo pipefail
cd "$(dirname "$0")"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
args=("$@")
((${#args[@]})) || args=(3 FULLAUTO)
build/bin/isp "${args[@]}"
code=$?
echo "isp exit code: $code"
