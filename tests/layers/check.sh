#!/bin/sh
# Each folder includes only what lies below it in the tree's layering; a row is FOLDER and the folders it
# may include from (besides itself). Prints every include that breaks a row, and fails if there is one.
#   check.sh SOURCE_DIR
cd "$1" || exit 2
status=0
while read -r folder allowed; do
  case $folder in ''|'#'*) continue ;; esac
  pattern=$(printf '%s\n' "$folder" $allowed | sed '/\./!s#/*$#/#' | paste -sd'|')
  hits=$(git ls-files "$folder" | grep -E '\.(h|cpp)$' | xargs -r grep -nE '^#include "[a-z_]+/' |
    grep -vE "#include \"($pattern)") || true
  if [ -n "$hits" ]; then
    printf '%s may include only from %s:\n%s\n' "$folder" "$folder $allowed" "$hits"
    status=1
  fi
done <<'ROWS'
common
board       common
host        board common
emu/isa     emu/memory_map.h board common
emu/gdb     emu board common
# tempnode-trace links the board's facts (tempnode_board_facts), not its model
trace       board/onewire/family.h board/onewire/rom_code.h board/onewire/commands.h board/onewire/windows.h board/chip/serial_rate.h common
analysis    emu board common
ROWS
exit $status
