#!/usr/bin/env bash
# Screenshots of the updater's windows under Xvfb, to be looked at by eye (CI keeps them):
#   main-idle.png                  firmware packed in, waiting for Program
#   main-running.png               an automatic run writing a simulated device: the panel's
#                                  progress, Stop greyed
#   main-failed.png                a run whose device never answers: the cause and hint
#                                  under the failed step
#   main-no-firmware.png           the plain build, which carries no firmware
#   connection-busy-forbidden.png  "Choose port" with a free port, one another program holds
#                                  and one the user may not open, each greyed one saying why
#   about.png                      Help > About ISP
# There is no window manager, so the windows have no title bars; the titles are written to
# titles.txt. Usage: tools/screenshots.sh [OUT-DIR]  (default build/screenshots; ISP_BUILD
# names the build folder, default build). Needs xvfb, xdotool, x11-apps (xwd), netpbm and
# util-linux (setpriv, flock); it runs as root, to take away the right to open one port.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${ISP_BUILD:-build}")/bin
out=$(realpath -m "${1:-build/screenshots}")
mkdir -p "$out"
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
started() { pids+=("$!"); }

"$bin/isp-pack" image -o "$work/fw.bin" --type 12 --size-kind SK7 --version 2.14 --name "GSM module" >/dev/null
"$bin/isp-pack" build --updater "$bin/isp" -o "$work/isp" "size-keyed:$work/fw.bin" >/dev/null

# Simulated devices: a GSM module for the run, a mute one for the failure, and three
# more as the ports of the connection dialog.
device() {  # LINK [isp-devsim options]
  local link=$1
  shift
  "$bin/isp-devsim" --type 12 --link "$link" "$@" >/dev/null 2>&1 &
  started
  devices[$(basename "$link")]=$!
  for _ in $(seq 100); do [ -e "$link" ] && return; sleep 0.05; done
  echo "screenshots: no simulated device at $link" >&2
  return 1
}
declare -A devices
device "$work/com7" --fast
device "$work/com9" --mute
device "$work/free" --mute
device "$work/busy" --mute
device "$work/forbidden" --mute

cat >"$work/isp.ini" <<INI
[ports]
COM7 = $work/com7
COM9 = $work/com9
COM1 = $work/busy
COM2 = $work/forbidden
COM3 = $work/free
INI
chmod -R a+rX "$work"
# COM1: held (and locked) by another program; COM2: the user is not in its group.
for port in com7 com9 free busy; do chmod 666 "$(readlink -f "$work/$port")"; done
chgrp dialout "$(readlink -f "$work/forbidden")"
chmod 660 "$(readlink -f "$work/forbidden")"
# Only the ports named here are listed, whatever the machine has.
mkdir -p "$work/tree/sys/class/tty" "$work/tree/dev"
export ISP_SYSFS_TTY_DIR=$work/tree/sys/class/tty ISP_DEV_DIR=$work/tree/dev ISP_CONFIG=$work/isp.ini XDG_RUNTIME_DIR=
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

Xvfb -displayfd 1 -ac -screen 0 1024x768x24 -nolisten tcp >"$work/display" 2>/dev/null &
started
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
: >"$out/titles.txt"

shot() {  # WINDOW FILE
  xwd -id "$1" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$out/$2"
  echo "$2: $(xdotool getwindowname "$1")" >>"$out/titles.txt"
}
window() {  # TITLE-REGEX: the id of the visible window so titled, once it is there
  for _ in $(seq 200); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.05
  done
  echo "screenshots: no window titled '$1'" >&2
  return 1
}
until_said() {  # FILE TEXT: waits until the record holds TEXT
  for _ in $(seq 400); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.05; done
  echo "screenshots: '$2' never appeared in $1" >&2
  return 1
}
end() { kill -9 "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

"$bin/isp" >/dev/null 2>&1 &
isp=$!
shot "$(window 'No firmware in this program')" main-no-firmware.png
end $isp

"$work/isp" >/dev/null 2>&1 &
isp=$!
main=$(window '^ISP$')
sleep 0.3
shot "$main" main-idle.png
xdotool windowfocus "$main" key alt+h sleep 0.3 key a
shot "$(window '^About ISP$')" about.png
end $isp

"$work/isp" 7 AUTO >"$work/running.out" 2>&1 &
isp=$!
running=$(window '% - Programming')
sleep 0.3
shot "$running" main-running.png
end $isp
end "${devices[com7]}"

"$work/isp" 9 AUTO >"$work/failed.out" 2>&1 &
isp=$!
until_said "$work/failed.out" 'cause:'
sleep 0.5
shot "$(window '^ISP')" main-failed.png
end $isp
end "${devices[com9]}"

# As an ordinary user, against a port an ordinary user's program holds.
# The holder keeps the port open and locked as a terminal program does (named as one).
cp "$(command -v sleep)" "$work/minicom"
setpriv --reuid=65534 --regid=65534 --clear-groups \
  bash -c 'exec 3<>"$1" && flock -x 3 && exec "$2" 600' holder "$work/busy" "$work/minicom" >/dev/null 2>&1 &
started
sleep 0.2
setpriv --reuid=65534 --regid=65534 --clear-groups "$work/isp" >/dev/null 2>&1 &
isp=$!
main=$(window '^ISP$')
xdotool windowfocus "$main" key ctrl+p
dialog=$(window '^Choose port$')
sleep 0.5
shot "$dialog" connection-busy-forbidden.png
end $isp

echo "screenshots in $out: $(cd "$out" && echo *.png)"
