#!/usr/bin/env bash
# Screenshots of the updater under Xvfb, to be checked by eye: the main window (its icon
# is the window's _NET_WM_ICON; without a window manager there is no title bar to show
# it) and the connection dialog with the adapters' descriptions beside the port names,
# from a fake sysfs tree. Usage: tools/screenshots.sh [BUILD] [OUT-DIR]
# Needs xvfb, xdotool, x11-apps (xwd), x11-utils (xprop) and netpbm.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build}")/bin
out=$(realpath -m "${2:-/tmp/isp-screenshots}")
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/isp-pack" image -o "$work/fw.bin" --type 12 --size-kind SK7 --version 2.14 >/dev/null
"$bin/isp-pack" build --updater "$bin/isp" -o "$work/isp" "size-keyed:$work/fw.bin" >/dev/null

# Two USB adapters as sysfs and udev describe them.
tree=$work/tree
adapter() {  # NAME USB-DIR SYSFS-PATH-BELOW-USB-DIR VENDOR PRODUCT-ID MANUFACTURER PRODUCT SERIAL
  local usb=$tree/sys/devices/usb1/$2
  mkdir -p "$usb/$3" "$tree/sys/class/tty/$1" "$tree/dev/serial/by-id"
  echo "$4" >"$usb/idVendor"; echo "$5" >"$usb/idProduct"
  [ -n "$6" ] && echo "$6" >"$usb/manufacturer"
  echo "$7" >"$usb/product"; [ -n "$8" ] && echo "$8" >"$usb/serial"
  ln -s "../../../devices/usb1/$2/$3" "$tree/sys/class/tty/$1/device"
  touch "$tree/dev/$1"
}
adapter ttyUSB0 1-1 1-1:1.0/ttyUSB0 0403 6001 FTDI "FT232R USB UART" A50285BI
adapter ttyACM0 1-2 1-2:1.0/tty/ttyACM0 1d50 6018 "" "Black Magic Debug" ""
ln -s ../../ttyUSB0 "$tree/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"

cat >"$work/shoot.sh" <<SHOOT
#!/usr/bin/env bash
export ISP_SYSFS_TTY_DIR=$tree/sys/class/tty ISP_DEV_DIR=$tree/dev ISP_CONFIG=$work/none.ini
"$work/isp" >"$out/isp.out" 2>&1 &
pid=\$!
sleep 3
shot() { xwd -id "\$1" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$out/\$2"; }
main=\$(xdotool search --onlyvisible --class isp | head -1)
shot "\$main" main.png
# The window icon as the window manager would get it (a text rendering of the picture).
xprop -id "\$main" _NET_WM_ICON >"$out/main-icon.txt"
xdotool key ctrl+p
sleep 4
shot "\$(xdotool search --onlyvisible --name 'Choose port' | head -1)" connection-dialog.png
xdotool key Escape
sleep 1
kill \$pid; wait \$pid || true
SHOOT
chmod +x "$work/shoot.sh"
xvfb-run -a -s "-screen 0 800x600x24" "$work/shoot.sh"
echo "screenshots: $out/main.png $out/connection-dialog.png (icon: $out/main-icon.txt)"
