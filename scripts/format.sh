#!/usr/bin/env bash
# Formats every C and C++ source under src/, tests/ and bench/ with the project's
# .clang-format; with --check it changes nothing and fails on a file that is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
[ "${1:-}" = "--check" ] && mode=(--dry-run --Werror)

git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'src/*.c' 'src/*.h' \
                   'tests/*.cpp' 'tests/*.hpp' 'tests/*.c' 'tests/*.h' \
                   'bench/*.cpp' 'bench/*.hpp' 'bench/*.c' 'bench/*.h' |
  xargs -0 -r -n 50 -P "$(nproc)" clang-format "${mode[@]}"
