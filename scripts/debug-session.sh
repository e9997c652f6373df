#!/bin/sh
# Starts f303sim stopped at the reset vector with its GDB stub and USART1 on a pseudo-terminal,
# then gdb-multiarch attached to it with the image's GDB commands (written by gdb-commands). The
# simulator's own messages go to a log file; the simulator ends when the debugger does.
#
# Ctrl-C at the terminal is for GDB alone, which turns it into an interrupt packet that stops the
# board: the simulator runs in a session of its own, out of the terminal's reach, and GDB runs as
# a foreground job of its own, so that neither this script nor a make above it is interrupted.
# usage: debug-session.sh F303SIM FIRMWARE.elf GDB_COMMANDS
set -eu
sim=$1
elf=$2
commands=$3
log=$(dirname "$elf")/f303sim-debug.log

# Emptied here: the background job would empty it only later, and the last session's
# announcements would be read as this one's.
: >"$log"
# Interrupted, the simulator ends its run and writes its summary to the log: when this script
# exits, or when it is killed (the terminal closed), by the parent-death signal.
setsid setpriv --pdeathsig INT "$sim" "$elf" --gdb 0 --gdb-wait --uart pty >/dev/null 2>>"$log" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null && wait "$pid" || true' EXIT
# A Ctrl-C that reaches this script anyway (no terminal to give GDB a job of its own) is GDB's.
trap : INT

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
set -- gdb-multiarch -q -x "$commands" -ex "target remote 127.0.0.1:$port" \
    "$elf"
if [ -t 0 ]; then
    # A shell with job control gives GDB a process group of its own and the terminal with it.
    sh -mc '"$@"' sh "$@"
else
    "$@"
fi
