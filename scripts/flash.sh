#!/bin/sh
# Writes a firmware image into the board's flash with OpenOCD, verifies it and resets the board,
# so that it runs the image at once. Says plainly when there is no adapter or no board.
# usage: flash.sh FIRMWARE.elf OPENOCD_OPTION...
set -u
elf=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if openocd "$@" -c "program $elf verify reset exit" >"$log" 2>&1; then
    grep -E '^\*\* (Programming Finished|Verified OK|Resetting Target)' "$log"
    echo "flash: $elf written, verified and started"
    exit 0
fi
grep -E '^(Error|\*\*)' "$log" >&2
if grep -q 'open failed' "$log"; then
    echo "flash: no debug adapter found: plug in the board's ST-LINK USB port (or your adapter," \
        "chosen with OPENOCD_CONFIG)" >&2
    exit 3
fi
if grep -Eq 'unable to connect to the target|init mode failed' "$log"; then
    echo "flash: the adapter found no chip: check the board's power and the SWD wiring" \
        "(SWDIO, SWCLK, GND)" >&2
    exit 3
fi
echo "flash: OpenOCD failed; its errors are above" >&2
exit 1
