#!/bin/sh
# Captures of the simulated board for the trace tests: the image's bus as VCD, and as sigrok session
# files at 1, 4 (sigrok-cli's conversion) and 24 MHz (resampled by trace_fixture), and sigrok-cli's own
# VCD of the 1 MHz one; and one run each with the sensor answering at the latest and at the earliest
# corner of its windows.
#   capture-board.sh EMU IMAGE TRACE_FIXTURE OUTDIR
set -eu
emu=$1 image=$2 fixture=$3 out=$4
mkdir -p "$out"
run() { "$emu" --image "$image" --fast --conversion-scale 0.05 "$@" >/dev/null; }
run --lines 3 --vcd "$out/board.vcd"
run --lines 1 --sensor-timing latest --vcd "$out/latest.vcd"
run --lines 1 --sensor-timing earliest --vcd "$out/earliest.vcd"
sigrok-cli -i "$out/board.vcd" -I vcd:downsample=1000 -o "$out/board-1mhz.sr"
sigrok-cli -i "$out/board.vcd" -I vcd:downsample=250 -o "$out/board-4mhz.sr"
sigrok-cli -i "$out/board-1mhz.sr" -O vcd -o "$out/board-1mhz-sigrok.vcd"
"$fixture" resample "$out/board.vcd" "$out/board-24mhz.sr" 24000000
