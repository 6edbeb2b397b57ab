#!/usr/bin/env bash
# Runs the test suite of each preset given (default: release); the tsan preset runs the tests
# labelled `threads`. Each preset's build is brought up to date first (scripts/build.sh), so the
# tests never run stale binaries after a pull or an edit. Extra ctest arguments follow `--`, for
# example: scripts/test.sh asan -- -L unit
set -euo pipefail
cd "$(dirname "$0")/.."
presets=() extra=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; extra=("$@"); break; fi
  presets+=("$1"); shift
done
[ ${#presets[@]} -gt 0 ] || presets=(release)
for preset in "${presets[@]}"; do
  scripts/build.sh "$preset"
  ctest --preset "$preset" -j "$(nproc)" "${extra[@]}"
done
