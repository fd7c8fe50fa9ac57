#!/usr/bin/env bash
# Configures and builds a CMake preset with its output on stderr, leaving out the lines that say nothing
# (ninja's "no work to do", the re-check of globbed folders), so that a `make run` with nothing to build
# starts without a word.   tools/build.sh PRESET [cmake --build options...]
set -uo pipefail
preset=$1
shift
cmake --preset "$preset" >/dev/null || exit
cmake --build --preset "$preset" "$@" 2>&1 |
  grep --line-buffered -v -e '^ninja: no work to do\.$' -e '^\[[0-9]*/[0-9]*\] Re-checking globbed directories\.\.\.$' >&2
exit "${PIPESTATUS[0]}"
