#!/bin/sh
# Each folder includes only what lies below it in the tree's layering; a row is FOLDER and the folders or
# files it may include from (besides itself); FOLDER/. is the folder's own files without its subfolders.
# Prints every include that breaks a row, and fails if there is one.
#   check.sh SOURCE_DIR
cd "$1" || exit 2
status=0
while read -r folder allowed; do
  case $folder in ''|'#'*) continue ;; esac
  pattern=$(printf '%s\n' "$folder" $allowed | sed -e 's#/\.$#/[a-z_]+\\.h"#' -e '/\./!s#/*$#/#' | paste -sd'|')
  files=$(case $folder in */.) git ls-files ":(glob)${folder%/.}/*" ;; *) git ls-files "$folder" ;; esac)
  hits=$(printf '%s\n' "$files" | grep -E '\.(h|cpp)$' | xargs -r grep -nE '^#include "[a-z_]+/' |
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
# the core knows nothing of its fast path or its debugger, which use it
emu/.       emu/isa board common
emu/fast    emu/. emu/isa board common
emu/gdb     emu board common
# tempnode-trace links the board's facts (tempnode_board_facts), not its model
trace       board/onewire/family.h board/onewire/rom_code.h board/onewire/commands.h board/onewire/windows.h board/onewire/line_facts.h board/chip/serial_rate.h common
analysis    emu board common
ROWS
exit $status
