#!/usr/bin/env bash
# Applies the house style (.clang-format) to every hand-written C and C++ file, or with --check
# reports the files that differ from it and fails. Generated glyph and code-page tables are left
# alone.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h' | grep -v -e 'src/console/conio_fonts_' -e 'src/console/vidkit_cp_tables.cc')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run -Werror "${files[@]}"
  echo "format: ${#files[@]} files follow .clang-format"
else
  clang-format -i "${files[@]}"
fi
