#!/usr/bin/env bash
# The two-fault campaign made whole and in three parts by processes of their own: the merge gives the
# whole one's files (every byte but the line of time and processes), and refuses a part drawn from another
# seed; bad counts and a missing seed are refused before any run.
#   pairs.sh CAMPAIGN IMAGE WORK
set -euo pipefail
campaign=$1 image=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "pairs: $*" >&2
  exit 1
}
options=(--reduced --emu-every=20 --pairs=60 --seed=5 --image="$image")

"$campaign" "${options[@]}" --jobs=2 --out="$work/whole" >"$work/whole.out" 2>"$work/whole.err" ||
  fail "the whole campaign failed: $(cat "$work/whole.err")"
grep -q '^| two faults (native) | pairs | ' "$work/whole/reduced.md" || fail "no table of the pairs by kind"
[ "$(grep -c ',native,' "$work/whole/pairs.csv")" -eq 60 ] || fail "not 60 native pairs in pairs.csv"
[ "$(grep -c ',emulated,' "$work/whole/pairs.csv")" -eq 3 ] || fail "not 3 emulated pairs in pairs.csv"
[ "$(cut -d, -f1 "$work/whole/pairs.csv" | sort | uniq -d)" = "" ] || fail "a pair's run listed twice"

pids=()
for k in 1 2 3; do
  "$campaign" "${options[@]}" --jobs=1 --shard=$k/3 --out="$work/$k" >/dev/null 2>"$work/$k.err" &
  pids+=($!)
done
for k in 1 2 3; do
  wait "${pids[$((k - 1))]}" || fail "part $k failed: $(cat "$work/$k.err")"
done
"$campaign" --merge="$work/1,$work/2,$work/3" --out="$work/merged" >/dev/null || fail "the merge failed"
for file in pairs.csv reduced.csv lines.txt; do
  cmp "$work/whole/$file" "$work/merged/$file" || fail "$file differs"
done
cmp <(sed '$d' "$work/whole/reduced.md") <(sed '$d' "$work/merged/reduced.md") || fail "reduced.md differs"

# The second part drawn from another seed: other runs, which the merge names.
"$campaign" --reduced --emu-every=20 --pairs=60 --seed=6 --image="$image" --jobs=1 --shard=2/3 \
  --out="$work/other_seed" >/dev/null 2>&1 || fail "the part of another seed failed"
expect_error() { # EXPECTED-MESSAGE ARGUMENT...
  local expected=$1 status
  shift
  set +e
  "$campaign" "$@" >/dev/null 2>"$work/refused.err"
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "$*: exit $status, not 2"
  grep -qF -- "$expected" "$work/refused.err" || fail "$*: not \"$expected\" but: $(cat "$work/refused.err")"
}
expect_error "$work/other_seed: a shard of another campaign" --merge="$work/1,$work/other_seed,$work/3"
expect_error '--pairs: "0" is not a whole number from 1 to 1000000' --pairs=0 --seed=1 --image="$image"
expect_error '--pairs: "1000001" is not' --pairs=1000001 --seed=1 --image="$image"
expect_error "--pairs=N needs --seed=S" --pairs=5 --image="$image"
expect_error "--seed=S is for --pairs=N" --seed=5 --image="$image"
expect_error "--pairs=100000: the single-fault cases make only " --reduced --pairs=100000 --seed=1 \
  --image="$image" --out="$work/too_many"
echo "pairs: the parts merged give the whole campaign's files; bad counts and seeds are refused"
