#!/usr/bin/env bash
# The benchmarks of `make bench`: image footprint, native and emulated speed, the TIM7 handler's cost,
# the image's 1-Wire timing against the published windows, the engine sweep, `make run`'s first-line
# latency and the time `make test` takes. They report; nothing here fails on a figure. The engine
# sweep is a verdict: a case where the fast execution differs from the reference, or a sweep that
# compared nothing, makes the bench exit 1 (after the rest has run).
# BENCH_SKIP_TEST=1 leaves out the `make test` timing (it rebuilds and runs the whole suite);
# BENCH_SWEEP_CASES sets the sweep's size (default 3000), JOBS its processes (default: the cores).
set -uo pipefail
cd "$(dirname "$0")/.."

image=build/image/firmware/tempnode.elf
bench=build/release/bench/tempnode-bench
size=arm-none-eabi-size
nm=arm-none-eabi-nm

now_ns() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }
# The highest of three speeds COMMAND prints: this machine's other load slows single runs by up to half.
best_of_3() { for _ in 1 2 3; do "$@"; done | sort -g | tail -1; }

echo "== Image footprint ($image)"
read -r text data bss _ < <($size "$image" | awk 'NR == 2')
flash=$((text + data))
ram=$((data + bss))
printf '  flash  text %5d + data %4d = %5d bytes   budget 8192 (8 KB)     %s\n' "$text" "$data" "$flash" \
  "$([ "$flash" -le 8192 ] && echo within || echo OVER)"
printf '  RAM    data %5d + bss  %4d = %5d bytes   budget 2355 (2.3 KB)   %s  (bss holds the 2048-byte stack)\n' \
  "$data" "$bss" "$ram" "$([ "$ram" -le 2355 ] && echo within || echo OVER)"
echo "  largest symbols (one name per address):"
$nm --size-sort --reverse-sort --print-size --demangle "$image" | awk '!seen[$1]++' | head -10 |
  while read -r _ size type name; do printf '    %5d  %s %s\n' "$((16#$size))" "$type" "$name"; done
echo

echo "== Native run (the firmware built for the host), 5 simulated seconds, --stats wall time (the fastest of 3)"
native=build/release/apps/tempnode-native
native_speed() { # ENGINE: the speed --stats reports
  "$native" --fast --duration 5 --stats --engine "$1" 2>&1 >/dev/null | awk '/^speed/ { print $2 }'
}
awk -v fast="$(best_of_3 native_speed fast)" -v reference="$(best_of_3 native_speed reference)" 'BEGIN {
  printf "  fast        %6.2f x real time   required >= 20   %s\n", fast, (fast >= 20 ? "within" : "BELOW")
  printf "  reference   %6.2f x real time   the fast run %.1f times as fast\n", reference,
         (reference > 0 ? fast / reference : 0) }'
echo

echo "== Emulated speed, TIM7 handler and 1-Wire timing"
"$bench" "$image"
echo

echo "== Emulator speed with a debugger attached (no breakpoint), 3 virtual seconds, --stats wall time (the fastest of 3)"
emu=build/release/apps/tempnode-emu
speed_of() { awk '/^speed/ { print $2 }' "$1"; }
plain_run() { # the speed of an undebugged run
  local out; out=$(mktemp)
  "$emu" --image "$image" --fast --duration 3 --stats >/dev/null 2>"$out"
  speed_of "$out"; rm -f "$out"
}
debugged_run() { # the speed of a run with gdb attached and continuing
  local out gdb_out emu_pid port; out=$(mktemp) gdb_out=$(mktemp)
  "$emu" --image "$image" --fast --duration 3 --stats --gdb 0 --gdb-wait >/dev/null 2>"$out" &
  emu_pid=$!
  for _ in $(seq 100); do grep -q "127.0.0.1:" "$out" && break; sleep 0.05; done
  port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)
  timeout 120 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -ex continue "$image" >"$gdb_out" 2>&1
  wait "$emu_pid"
  speed_of "$out"; rm -f "$out" "$gdb_out"
}
awk -v plain="$(best_of_3 plain_run)" -v debugged="$(best_of_3 debugged_run)" 'BEGIN {
  share = plain > 0 ? 100 * debugged / plain : 0
  printf "  undebugged %.2f x real time, attached %.2f x: %.0f%% (required >= 90%%)   %s\n", plain, debugged,
         share, (share >= 90 ? "within" : "BELOW") }'
echo

echo "== Engine sweep: runs drawn at random, each with the fast execution and the reference (campaign/engine_sweep.h)"
start=$(now_ns)
build/release/campaign/tempnode-engine-sweep --image="$image" --runs="${BENCH_SWEEP_CASES:-3000}" \
  --jobs="${JOBS:-$(nproc)}" | sed 's/^/  /'
sweep_status=${PIPESTATUS[0]}
printf '  %s s on %s processes\n' "$(seconds $(($(now_ns) - start)))" "${JOBS:-$(nproc)}"
echo

echo "== make run: first line"
start=$(now_ns)
make -s run ARGS='--realtime --lines 1' | {
  # The serial line ends in CR LF; build messages on the way do not.
  while IFS= read -r line && [ "${line%$'\r'}" = "$line" ]; do :; done
  end=$(now_ns)
  printf '  "%s" after %s s (the image built; budget 3 s; in virtual time the first line needs the\n' \
    "${line%$'\r'}" "$(seconds $((end - start)))"
  echo "  start-up, one pause of 500000 passes and one reading with its 750 ms conversion)"
  cat >/dev/null
}
echo

if [ "${BENCH_SKIP_TEST:-0}" = 1 ]; then
  echo "== make test: skipped (BENCH_SKIP_TEST=1)"
  exit "$sweep_status"
fi
echo "== make test"
log=$(mktemp)
start=$(now_ns)
make -s test >"$log" 2>&1
status=$?
end=$(now_ns)
printf '  %s s in all, exit status %d (builds what is not built yet, then runs every test)\n' \
  "$(seconds $((end - start)))" "$status"
grep -E "tests passed|Total Test time" "$log" | sed 's/^/  /'
rm -f "$log"
exit "$sweep_status"
