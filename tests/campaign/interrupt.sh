#!/usr/bin/env bash
# SIGINT or SIGTERM in the middle of a campaign: it exits 128 + the signal at once, its workers and runs
# gone, with the runs made in tables marked partial, in files of their own: the last whole results stay
# as they were, and a stopped part leaves no record for --merge.
#   interrupt.sh CAMPAIGN IMAGE WORK
set -euo pipefail
campaign=$1 image=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "interrupt: $*" >&2
  exit 1
}

stopped() { # SIGNAL STATUS NAME OPTIONS...: the whole campaign (some 40000 runs) stopped once it has begun
  local signal=$1 status=$2 name=$3 out="$work/$3"
  shift 3
  mkdir -p "$out"
  echo "the last whole results" >"$out/campaign.md"
  "$campaign" --jobs=2 --emu-every=1000 --image="$image" --out="$out" "$@" >"$out/stdout" 2>"$out/stderr" &
  local pid=$! got=0
  for _ in $(seq 600); do
    grep -q ' runs on 2 processes$' "$out/stderr" && break
    sleep 0.1
  done
  sleep 0.5
  kill "-$signal" "$pid"
  wait "$pid" || got=$?
  [ "$got" -eq "$status" ] || fail "$name: exit $got, not $status: $(cat "$out/stderr")"
  # A run's process dies with its worker: the kernel may take a moment to finish it.
  for _ in $(seq 50); do pgrep -f -- "--out=$out( |$)" >/dev/null || break; sleep 0.1; done
  ! pgrep -f -- "--out=$out( |$)" >/dev/null || fail "$name: processes of the campaign left running"
  [ "$(cat "$out/campaign.md")" = "the last whole results" ] || fail "$name: the whole results were overwritten"
  head -n 1 "$out/campaign.partial.md" | grep -q "^\*\*Partial:\*\* SIG$signal stopped the campaign; " ||
    fail "$name: the partial tables are not marked partial"
  tail -n 1 "$out/campaign.partial.md" | grep -qE '^[0-9]+ of [0-9]+ runs in ' || fail "$name: no count of the runs made"
  cmp -s "$out/stdout" "$out/campaign.partial.md" || fail "$name: stdout is not the partial tables"
  [ -s "$out/campaign.partial.csv" ] && [ -e "$out/lines.partial.txt" ] || fail "$name: partial files missing"
}
stopped INT 130 interrupted
stopped TERM 143 terminated_part --shard=1/2
[ ! -e "$work/terminated_part/shard.txt" ] || fail "a stopped part left a record for --merge"
echo "interrupt: SIGINT and SIGTERM leave partial tables beside the whole ones"
