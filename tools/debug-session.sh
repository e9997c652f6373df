#!/bin/sh
# Starts f303sim stopped at the reset vector with its GDB stub and USART1 on a pseudo-terminal,
# then gdb-multiarch attached to it with the project's GDB commands. The simulator's own messages
# go to a log file; the simulator ends when the debugger does.
# usage: debug-session.sh F303SIM FIRMWARE.elf
set -eu
sim=$1
elf=$2
root=$(cd "$(dirname "$0")/.." && pwd)
log=$(dirname "$elf")/f303sim-debug.log

"$sim" "$elf" --gdb 0 --gdb-wait --uart pty >/dev/null 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT INT TERM

# The port and the terminal are announced before the board starts.
while ! grep -q "listening on" "$log"; do
    if ! kill -0 "$pid" 2>/dev/null; then
        cat "$log" >&2
        exit 1
    fi
    sleep 0.1
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
pty=$(sed -n 's/.*USART1 on \(.*\)$/\1/p' "$log")

echo "f303sim: GDB stub on 127.0.0.1:$port; its messages in $log"
echo "f303sim: USART1 on $pty; watch it with: picocom -b 115200 $pty"
echo "f303sim: 'continue', then Ctrl-C and 'results' to see the self-test results record"
gdb-multiarch -q -x "$root/tools/gdb/crc-selftest.gdb" -ex "target remote 127.0.0.1:$port" "$elf"
