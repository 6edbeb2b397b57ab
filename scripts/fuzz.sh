#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for the given number of seconds each
# (default 30), starting from its seed corpus under tests/data/fuzz/<name>/ when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for bin in build/fuzz/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "tests/data/fuzz/$name" ] && seeds=("tests/data/fuzz/$name")
  echo "fuzz: $name for ${secs}s"
  "$bin" -max_total_time="$secs" -print_final_stats=1 "$work" "${seeds[@]}"
  rm -rf "$work"
done
