#!/usr/bin/env bash
# clang-format over the project's C++ sources.
#   bash scripts/format.sh          reformat in place
#   bash scripts/format.sh --check  list files that drift from the style, exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
