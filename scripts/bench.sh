#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks: the Google Benchmark binary qxbench (its
# arguments are passed on, e.g. --benchmark_filter=crc), then each comparison script in
# scripts/bench.d/ that times the reference tools on the same data.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target qxbench
build/release/bench/qxbench "$@"
for s in scripts/bench.d/*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s"
done
