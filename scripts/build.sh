#!/usr/bin/env bash
# Brings the build of each preset given (default: release) up to date; a no-op build takes well
# under a second. A folder that lacks build.ninja or CMakeCache.txt (never configured, left
# half-made by an interrupted or failed configure, or its cache removed to reset the
# configuration) is configured first; when that fails, CMake's own report is shown (for an
# unknown preset, the list of presets there are). The tsan preset builds only what its test run
# takes: the tests labelled `threads`, and the shared library and qxhost that some of them load
# or start.
#   scripts/build.sh [PRESET...]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- release
for preset in "$@"; do
  # Each preset builds in build/<its name>; ci-release is the release configuration's folder.
  case $preset in
    ci-release) dir=build/release ;;
    *) dir=build/$preset ;;
  esac
  if [ ! -f "$dir/build.ninja" ] || [ ! -f "$dir/CMakeCache.txt" ]; then
    # Quiet when it works; CMake writes part of a failure's report (the presets there are) on
    # standard output, so that is shown when it does not.
    if ! out=$(cmake --preset "$preset"); then
      [ -z "$out" ] || printf '%s\n' "$out" >&2
      echo "build.sh: configuring preset $preset failed" >&2
      exit 1
    fi
  fi
  if [ "$preset" = tsan ]; then
    # The list of tests comes from the configured tree: regenerate it first if a CMakeLists.txt
    # changed since (after a pull that adds a test, say).
    cmake --build --preset "$preset" --target build.ninja >/dev/null
    # A table run in shards is one program: bridge_hold_test_shard0 and the rest build one target.
    mapfile -t targets < <(ctest --test-dir "$dir" -N -L threads |
      sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/_shard[0-9]*$//' | sort -u)
    [ ${#targets[@]} -gt 0 ] || { echo "build.sh: no tests labelled threads in $dir" >&2; exit 1; }
    cmake --build --preset "$preset" --target quillexcore qxhost "${targets[@]}"
  else
    cmake --build --preset "$preset"
  fi
done
