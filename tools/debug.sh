#!/usr/bin/env bash
# make debug: the image on the emulated core, halted at its reset vector, and gdb-multiarch attached.
#   debug.sh EMULATOR IMAGE PORT FOLDER [EMULATOR OPTION...]
# The emulator runs in a session of its own; gdb runs in a process group of its own that holds the
# terminal, so that Ctrl-C reaches gdb alone (which interrupts the core) and neither make nor this
# script. However this script ends (gdb quit or killed, the terminal gone, SIGTERM), the emulator is
# ended and waited for, so that its port is free when make returns. What USART3 sends goes to
# FOLDER/serial.log and the pseudo-terminal FOLDER/usart3, the emulator's own lines to
# FOLDER/tempnode-emu.log. GDB_FLAGS adds options to gdb's command line (-batch -x FILE, say).
set -uo pipefail
[ $# -ge 4 ] || { echo "usage: debug.sh EMULATOR IMAGE PORT FOLDER [EMULATOR OPTION...]" >&2; exit 2; }
emulator=$1 image=$2 port=$3 folder=$4
shift 4
mkdir -p "$folder"
log=$folder/tempnode-emu.log

echo "make debug: USART3's output goes to $folder/serial.log (tail -f it); to type to the firmware open the" \
  "pseudo-terminal $folder/usart3; the emulator's messages go to $log" >&2
echo "make debug: another debugger or an IDE attaches with: gdb-multiarch $image -ex 'target remote 127.0.0.1:$port'" >&2

# Started before job control is on: the emulator stays in this script's process group, so setsid
# makes its session in place and $! is the emulator itself. Should this script be killed outright
# (no trap runs then), the emulator is sent SIGTERM as it goes (setpriv --pdeathsig).
setsid setpriv --pdeathsig TERM "$emulator" --image "$image" --gdb "$port" --gdb-wait --pty-link "$folder/usart3" "$@" \
  >"$folder/serial.log" 2>"$log" </dev/null &
emulator_pid=$!

end_emulator() {
  trap '' INT TERM HUP
  kill -TERM "$emulator_pid" 2>/dev/null
  for _ in $(seq 100); do # it ends within 50 ms; 5 s at most before it is killed
    kill -0 "$emulator_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$emulator_pid" 2>/dev/null
  wait "$emulator_pid" 2>/dev/null
}
trap end_emulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

until grep -q 'waiting for a debugger' "$log" 2>/dev/null; do
  if ! kill -0 "$emulator_pid" 2>/dev/null; then
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done
grep -F 'reverse execution' "$log" >&2

# gdb in the foreground of the terminal, in a process group of its own (where there is a terminal).
set -m
# shellcheck disable=SC2086 # GDB_FLAGS is words for gdb's command line
gdb-multiarch -q ${GDB_FLAGS:-} "$image" -ex "target remote 127.0.0.1:$port"
