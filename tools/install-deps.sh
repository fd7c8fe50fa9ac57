#!/usr/bin/env bash
# The one list of Debian packages that building, running, testing and measuring tempnode need.
# As root it installs what is missing; as another user it names the missing packages and stops.
#   tools/install-deps.sh               what make run, make test, make bench and make debug use
#   tools/install-deps.sh fresh-check   also what make fresh-check uses
#   tools/install-deps.sh fuzz          also what make fuzz uses
# Everything is installed with --no-install-recommends: the list must be complete without them.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make git pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
  libstdc++-arm-none-eabi-newlib # the cross compiler's C++ headers (<cstdint>, <cstddef>, ...)
  libunicorn-dev libyaml-cpp-dev libdw-dev
  libzip-dev nlohmann-json3-dev zlib1g-dev # tempnode-trace: session files, JSON, and the tests' PNG check
  libminizip-dev # the programs' --sr: session files written a member at a time
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang-format
  sigrok-cli gdb-multiarch
  python3-junitparser # the JUnit report checked as CI servers read it
  python3-markdown    # the campaign's tables rendered as a Git forge renders them
  chromium # the trace report page opened headless
  lcov valgrind # the image's coverage (lcov, genhtml) and profile (callgrind_annotate)
)

for extra in "$@"; do
  case "$extra" in
    fresh-check) packages+=(mmdebstrap) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;; # libFuzzer
    *)
      echo "install-deps.sh: unknown package group '$extra' (known: fresh-check, fuzz)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "tempnode needs these Debian packages: ${missing[*]} (as root: apt-get install --no-install-recommends ${missing[*]})" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >&2
