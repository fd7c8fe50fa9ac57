#!/usr/bin/env bash
# `make coverage`: which of the firmware image's lines, functions and branches run on the emulated core
# in the image tests, the example scenarios and a sample of the fault campaign. With
# TEMPNODE_COVERAGE_DIR set every run of the image leaves an lcov tracefile there; lcov merges them and
# keeps the firmware's own files, the rates per file go to stdout, and genhtml renders
# build/coverage/html/index.html. Logs of the runs: build/coverage/*.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/coverage
emu=$root/build/release/apps/tempnode-emu
campaign=$root/build/release/campaign/tempnode-campaign
image=$root/build/image/firmware/tempnode.elf
jobs=${JOBS:-$(nproc)}
branches=(--rc lcov_branch_coverage=1)

fail() {
  echo "coverage: $*" >&2
  exit 1
}

rm -rf "$out"
mkdir -p "$out/runs"
export TEMPNODE_COVERAGE_DIR=$out/runs

echo "coverage: the image tests" >&2
ctest --test-dir build/release -L image -j "$jobs" --output-on-failure >"$out/image-tests.log" 2>&1 ||
  fail "an image test failed (see $out/image-tests.log)"
echo "coverage: the scenarios" >&2
for scenario in scenarios/*.yaml; do
  "$emu" --image "$image" --scenario "$scenario" >/dev/null 2>>"$out/scenarios.log" ||
    fail "$scenario failed (see $out/scenarios.log)"
done
echo "coverage: a sample of the fault campaign on the image" >&2
"$campaign" --reduced --jobs="$jobs" --emu-every=5 --image="$image" --out="$out/campaign" >"$out/campaign.log" 2>&1 ||
  fail "the campaign failed (see $out/campaign.log)"

runs=("$out"/runs/*.info)
echo "coverage: merging ${#runs[@]} tracefiles" >&2
# lcov takes a few hundred -a at once; the merge goes in batches.
merged=$out/all.info
: >"$merged"
for ((i = 0; i < ${#runs[@]}; i += 200)); do
  args=()
  [ -s "$merged" ] && args+=(-a "$merged")
  for file in "${runs[@]:i:200}"; do args+=(-a "$file"); done
  lcov -q "${branches[@]}" "${args[@]}" -o "$out/batch.info"
  mv "$out/batch.info" "$merged"
done
lcov -q "${branches[@]}" --extract "$merged" "$root/firmware/*" -o "$out/firmware.info"
genhtml -q "${branches[@]}" --demangle-cpp --title "tempnode firmware image" -o "$out/html" "$out/firmware.info"
lcov "${branches[@]}" --list "$out/firmware.info" | tail -n +2
echo "coverage: HTML in $out/html/index.html" >&2
