#!/bin/sh
# Captures of the simulated board for the trace tests: the image's bus as VCD, and as sigrok session
# files at 1, 4 (sigrok-cli's conversion) and 24 MHz (resampled by trace_fixture), and sigrok-cli's own
# VCD of the 1 MHz one; the same run's own session files (--sr) at 1, 4 and 24 MHz and its VCD at 1 us,
# and the native run's session; and one run each with the sensor answering at the latest and at the
# earliest corner of its windows.
#   capture-board.sh EMU IMAGE TRACE_FIXTURE OUTDIR NATIVE
set -eu
emu=$1 image=$2 fixture=$3 out=$4 native=$5
mkdir -p "$out"
run() { "$emu" --image "$image" --fast --conversion-scale 0.05 "$@" >/dev/null; }
run --lines 3 --vcd "$out/board.vcd" --sr "$out/board-own-4mhz.sr"
run --lines 3 --sr "$out/board-own-1mhz.sr" --samplerate 1MHz --vcd "$out/board-1us.vcd" --vcd-timescale 1us
run --lines 3 --sr "$out/board-own-24mhz.sr" --samplerate 24MHz
"$native" --fast --conversion-scale 0.05 --lines 3 --sr "$out/native-4mhz.sr" >/dev/null
run --lines 1 --sensor-timing latest --vcd "$out/latest.vcd"
run --lines 1 --sensor-timing earliest --vcd "$out/earliest.vcd"
sigrok-cli -i "$out/board.vcd" -I vcd:downsample=1000 -o "$out/board-1mhz.sr"
sigrok-cli -i "$out/board.vcd" -I vcd:downsample=250 -o "$out/board-4mhz.sr"
sigrok-cli -i "$out/board-1mhz.sr" -O vcd -o "$out/board-1mhz-sigrok.vcd"
"$fixture" resample "$out/board.vcd" "$out/board-24mhz.sr" 24000000
