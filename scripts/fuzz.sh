#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for the given number of seconds each
# (default 30), starting from its seed corpus under tests/data/fuzz/<name>/ when there is one,
# with the dictionary tests/data/fuzz/<name>.dict when there is one.
# Targets run side by side, one per core; each target's output is printed when it ends, whole
# when it failed and as its final statistics otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() { # <binary> <seconds> <log dir>
  local bin=$1 secs=$2 logs=$3 name work rc=0
  name=${bin##*/fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "tests/data/fuzz/$name" ] && seeds=("tests/data/fuzz/$name")
  dict=()
  [ -f "tests/data/fuzz/$name.dict" ] && dict=(-dict="tests/data/fuzz/$name.dict")
  "$bin" -max_total_time="$secs" -print_final_stats=1 "${dict[@]}" "$work" "${seeds[@]}" >"$logs/$name" 2>&1 || rc=$?
  rm -rf "$work"
  if [ $rc -ne 0 ]; then
    echo "fuzz: $name FAILED (status $rc)"
    cat "$logs/$name"
    return 1
  fi
  echo "fuzz: $name for ${secs}s: $(grep -E '^stat::number_of_executed_units' "$logs/$name" | awk '{print $2}') runs"
}
export -f run_one
ls build/fuzz/fuzz/fuzz_* | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$secs" "$logs"
