#!/usr/bin/env bash
# Proves the README's promise on a bare Debian machine: builds a minimal root of this machine's Debian
# release with mmdebstrap (variant apt, this machine's apt sources, only make, git and ca-certificates
# added), clones this checkout's HEAD into it and runs there what the README tells a newcomer.
#
# Steps, each timed:
#   root       the minimal root
#   newcomer   as an unprivileged user, in a clone of its own: `make test` names the missing packages in
#              one line and stops before building anything. It runs before anything is installed: after
#              the install there would be nothing left to name.
#   make test  as root: installs the packages, builds and passes every test, in a checkout deep enough
#              that every path a message names is longer than a short value's quoting would keep
#   make run   as root: `make run ARGS='--fast --lines 1'` prints one temperature line and exits 0
# JOBS (default: all cores) is the builds' and the tests' parallelism, as for make.
#
# Everything runs in a mount and PID namespace of its own, so that nothing stays mounted or running
# after the check, whether it passes, fails or is interrupted; the root is removed at the end.
# Downloaded packages are taken from this machine's apt archive cache where it has them (hard links).
# Logs: build/fresh-check/<step>.log.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
logs="$repo/build/fresh-check"
host_cache=/var/cache/apt/archives
jobs=${JOBS:-$(nproc)}
# The root's checkout: over a hundred characters, so that a path cut short in a message fails a test.
checkout=/root/checkouts/a-folder-deep-enough-that-every-path-in-a-message-is-longer-than-sixty-characters/tempnode

fail() {
  echo "fresh-check: $*" >&2
  exit 1
}

now_ns() { date +%s%N; }

# Runs one step with its output in its log; prints its wall time, or on failure the log's tail.
step() {
  local name=$1 log="$logs/${1// /-}.log" start status
  shift
  printf '  %-10s ' "$name"
  start=$(now_ns)
  set +e
  "$@" >"$log" 2>&1
  status=$?
  set -e
  printf '%6.1f s  ' "$(awk -v ns="$(($(now_ns) - start))" 'BEGIN { print ns / 1e9 }')"
  if [ "$status" -ne 0 ]; then
    echo "FAILED (exit $status)"
    echo "fresh-check: step '$name' failed; the last lines of $log:" >&2
    tail -n 40 "$log" | sed 's/^/    /' >&2
    exit 1
  fi
  echo ok
}

sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && echo "$f"
  done
}

make_root() {
  local codename list=()
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mapfile -t list < <(sources)
  [ ${#list[@]} -gt 0 ] || { echo "no apt sources on this machine"; return 1; }
  mmdebstrap --variant=apt --include=make,git,ca-certificates \
    --skip=download/empty --skip=essential/unlink \
    --setup-hook="mkdir -p \"\$1$host_cache\" && { cp -l $host_cache/*.deb \"\$1$host_cache/\" 2>/dev/null || true; }" \
    "$codename" "$root" "${list[@]}"
}

# /dev, /dev/pts and /proc of the root's own, not the host's: nothing of the host is bound into it.
mount_system() {
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
  local node
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
}

clone_into() {
  local target=$1
  git clone -q "$repo" "$root$target"
  git -C "$root$target" checkout -q --detach "$head"
}

clones() {
  mkdir -p "$root$(dirname "$checkout")"
  clone_into "$checkout"
  mkdir -p "$root/home/newcomer"
  clone_into /home/newcomer/tempnode
  chown -R 65534:65534 "$root/home/newcomer"
  # make test installs the packages through apt: this machine's downloads save fetching them again.
  cp -l "$host_cache"/*.deb "$root$host_cache/" 2>/dev/null || true
}

in_root() {
  chroot "$root" env -i HOME="$1" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb JOBS="$jobs" "${@:2}"
}

newcomer() {
  local out status
  set +e
  out=$(in_root /home/newcomer setpriv --reuid=65534 --regid=65534 --clear-groups \
    make -C /home/newcomer/tempnode test 2>&1)
  status=$?
  set -e
  echo "$out"
  [ "$status" -ne 0 ] || { echo "make test succeeded for an unprivileged user on a bare root"; return 1; }
  [ "$(grep -c '^tempnode needs these Debian packages: ' <<<"$out")" -eq 1 ] ||
    { echo "no single line naming the missing packages"; return 1; }
  [ ! -e "$root/home/newcomer/tempnode/build" ] || { echo "something was built before the packages were named"; return 1; }
}

make_test() { in_root /root make -C "$checkout" test; }

make_run() {
  local out
  out=$(in_root /root make -s -C "$checkout" run ARGS='--fast --lines 1')
  printf 'stdout: %q\n' "$out"
  [[ "$out" =~ ^-?[0-9]+\.[0-9]{3}$'\r'$ ]] || { echo "not one temperature line"; return 1; }
}

# Inside the namespaces: the steps.
inner() {
  root=$1 head=$2
  step root make_root
  mount_system
  clones
  step newcomer newcomer
  step "make test" make_test
  step "make run" make_run
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || fail "needs root: it builds a Debian root with mmdebstrap and works in it with chroot"
"$repo/tools/install-deps.sh" fresh-check
head=$(git -C "$repo" rev-parse HEAD)
mkdir -p "$logs"
work=$(mktemp -d /var/tmp/tempnode-fresh-check.XXXXXX)
inner_pid=

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  # The namespace's first process takes every other one and every mount with it.
  [ -n "$inner_pid" ] && kill -KILL "$inner_pid" 2>/dev/null
  [ -n "$inner_pid" ] && wait "$inner_pid" 2>/dev/null
  if findmnt -rno TARGET | grep -qF "$work"; then
    echo "fresh-check: $work still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'printf "\nfresh-check: interrupted\n" >&2; exit 130' INT TERM

echo "fresh-check: $(git -C "$repo" log -1 --format='%h %s' "$head") in a new $(. /etc/os-release && echo "$PRETTY_NAME") root"
start=$(now_ns)
unshare --mount --pid --fork --kill-child=SIGKILL --propagation private \
  "$repo/tools/fresh-check.sh" --inner "$work/root" "$head" &
inner_pid=$!
wait "$inner_pid" && status=0 || status=$?
inner_pid=
[ "$status" -eq 0 ] || exit "$status"
printf 'fresh-check: passed in %.0f s\n' "$(awk -v ns="$(($(now_ns) - start))" 'BEGIN { print ns / 1e9 }')"
