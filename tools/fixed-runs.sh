#!/usr/bin/env bash
# Digests of the fixed runs in tests/fixed_runs/runs.txt: what a user sees of each (serial bytes, VCD,
# the counters of --stats), so that a refactor or a speed-up can prove it changed none of it.
#   fixed-runs.sh check NAME [OPTION...]   run one (with OPTIONs added) and compare it with
#                                          tests/fixed_runs/digests.txt: `--engine reference` must
#                                          give what the fast paths gave
#   fixed-runs.sh record       run all and rewrite digests.txt
# Programs: $TEMPNODE_EMU, $TEMPNODE_NATIVE, $TEMPNODE_IMAGE (default: the release build's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=$root/tests/fixed_runs/runs.txt
digests=$root/tests/fixed_runs/digests.txt
emu=${TEMPNODE_EMU:-$root/build/release/apps/tempnode-emu}
native=${TEMPNODE_NATIVE:-$root/build/release/apps/tempnode-native}
image=${TEMPNODE_IMAGE:-$root/build/image/firmware/tempnode.elf}

# The --stats lines that are counters of the run, not of the host it ran on.
counters='^(stopped|virtual time|instructions|cycles|interrupts taken|bus resets|bus slots|framing errors|unmodelled) '

digest_of() { # NAME PROGRAM OPTIONS...
  local name=$1 program=$2; shift 2
  local work; work=$(mktemp -d); trap 'rm -rf "$work"' RETURN
  local cmd=()
  case $program in
    emu) cmd=("$emu" --image "$image") ;;
    native) cmd=("$native") ;;
    *) echo "fixed-runs: unknown program '$program' for $name" >&2; return 2 ;;
  esac
  local options=()
  for word in "$@"; do
    case $word in
      scenario:*) options+=(--scenario "$root/scenarios/${word#scenario:}.yaml") ;;
      *) options+=("$word") ;;
    esac
  done
  local rc=0
  "${cmd[@]}" "${options[@]}" --vcd "$work/run.vcd" --stats >"$work/serial" 2>"$work/stderr" || rc=$?
  local stats; stats=$({ grep -E "$counters" "$work/stderr" || true; } | sha256sum | cut -c1-16)
  printf '%s exit=%s serial=%s vcd=%s stats=%s\n' "$name" "$rc" \
    "$(sha256sum <"$work/serial" | cut -c1-16)" "$(sha256sum <"$work/run.vcd" | cut -c1-16)" "$stats"
}

run_line() { # NAME: the run's line of runs.txt, as words
  grep -E "^$1[[:space:]]" "$runs" || { echo "fixed-runs: no run named '$1'" >&2; return 2; }
}

case ${1:-} in
  check)
    [ $# -ge 2 ] || { echo "usage: fixed-runs.sh check NAME [OPTION...]" >&2; exit 2; }
    read -r -a words <<<"$(run_line "$2")"
    got=$(digest_of "${words[@]}" "${@:3}")
    want=$(grep -E "^$2 " "$digests" || true)
    if [ "$got" != "$want" ]; then
      echo "fixed run $2 changed:" >&2; echo "  recorded: ${want:-(none)}" >&2; echo "  now:      $got" >&2
      exit 1
    fi ;;
  record)
    tmp=$(mktemp)
    grep -vE '^(#|$)' "$runs" | while read -r -a words; do digest_of "${words[@]}"; done >"$tmp"
    mv "$tmp" "$digests"; cat "$digests" ;;
  *) echo "usage: fixed-runs.sh check NAME [OPTION...] | record" >&2; exit 2 ;;
esac
