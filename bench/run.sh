#!/usr/bin/env bash
# Runs every benchmark built under <build>/bench and prints their figures.
# Start-up alone, pinned to chosen processors (median of 20 runs each):
#   build/bench/bench/startup_bench "" 20 2,3
set -euo pipefail
build="${1:-build/bench}"
shopt -s nullglob
for exe in "$build"/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
