#!/usr/bin/env bash
# A campaign made in four parts by four processes of their own, then merged, gives the files of the same
# campaign made whole (every byte but the line of time and processes); the merge refuses parts that do
# not make one campaign and names the folder.
#   shards.sh CAMPAIGN IMAGE WORK WHOLE   WHOLE: the output folder of `--reduced --emu-every=20` made whole
set -euo pipefail
campaign=$1 image=$2 work=$3 whole=$4
rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "shards: $*" >&2
  exit 1
}

pids=()
for k in 1 2 3 4; do
  "$campaign" --reduced --emu-every=20 --jobs=1 --image="$image" --shard=$k/4 --out="$work/$k" \
    >"$work/$k.out" 2>"$work/$k.err" &
  pids+=($!)
done
for k in 1 2 3 4; do
  wait "${pids[$((k - 1))]}" || fail "part $k failed: $(cat "$work/$k.err")"
  grep -q "^Part $k of 4: " "$work/$k/reduced.md" || fail "part $k's tables do not say which part they count"
done
"$campaign" --merge="$work/1,$work/2,$work/3,$work/4" --out="$work/merged" >"$work/merged.out" ||
  fail "the merge failed"

# Every byte but the last line of the tables, which tells the time and the processes.
cmp "$whole/lines.txt" "$work/merged/lines.txt" || fail "lines.txt differs"
cmp "$whole/reduced.csv" "$work/merged/reduced.csv" || fail "reduced.csv differs"
cmp <(sed '$d' "$whole/reduced.md") <(sed '$d' "$work/merged/reduced.md") || fail "reduced.md differs"
cmp "$work/merged.out" "$work/merged/reduced.md" || fail "the merge's stdout is not its tables"
grep -q '^[0-9]* runs in 4 parts, ' "$work/merged/reduced.md" || fail "no line of the parts' time"

# A part altered in one way each: the merge exits 2 and names what it refuses.
refused() { # WHAT EXPECTED-MESSAGE FOLDER...
  local what=$1 expected=$2 list
  shift 2
  list=$(IFS=,; echo "$*")
  set +e
  "$campaign" --merge="$list" --out="$work/refused" >/dev/null 2>"$work/refused.err"
  local status=$?
  set -e
  [ "$status" -eq 2 ] || fail "$what: exit $status, not 2"
  grep -qF -- "$expected" "$work/refused.err" || fail "$what: not \"$expected\" but: $(cat "$work/refused.err")"
}
altered() { # NAME SED-SCRIPT: part 2 with its record changed
  cp -r "$work/2" "$work/$1"
  sed -i "$2" "$work/$1/shard.txt"
}
altered other_campaign 's/^campaign: .*/campaign: --reduced --emu-every=10 --engine=fast/'
altered other_image 's/^image: [0-9a-f]*/image: 0123456789abcdef/'
altered other_program 's/^program: .*/program: 0123456789abcdef/'
altered cut_short '$d'
altered run_missing '/^run 5 /d'
refused "a missing part" "part 4 of 4 is missing" "$work/1" "$work/2" "$work/3"
refused "a repeated part" "part 2 of 4 is given twice: in $work/2 and in $work/2" \
  "$work/1" "$work/2" "$work/3" "$work/4" "$work/2"
refused "a folder without a record" "$work/none/shard.txt" "$work/1" "$work/none"
refused "another campaign" "$work/other_campaign: a shard of another campaign" \
  "$work/1" "$work/other_campaign" "$work/3" "$work/4"
refused "another image" "$work/other_image: ran another firmware image" \
  "$work/1" "$work/other_image" "$work/3" "$work/4"
refused "another build" "$work/other_program: made by another build" \
  "$work/1" "$work/other_program" "$work/3" "$work/4"
refused "a record cut short" "$work/cut_short/shard.txt: cut short" \
  "$work/1" "$work/cut_short" "$work/3" "$work/4"
refused "a run missing" "$work/run_missing/shard.txt: line " "$work/1" "$work/run_missing" "$work/3" "$work/4"
echo "shards: four parts merged give the whole campaign's files; the bad parts are refused"
