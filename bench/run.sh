#!/usr/bin/env bash
# Runs every benchmark built under <build>/bench and prints their figures.
set -euo pipefail
build="${1:-build/bench}"
shopt -s nullglob
for exe in "$build"/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
