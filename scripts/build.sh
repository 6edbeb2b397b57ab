#!/usr/bin/env bash
# Brings the build of each preset given (default: release) up to date; a no-op build takes well
# under a second. A folder that has no build.ninja (never configured, or left half-made by an
# interrupted configure) is configured first. The tsan preset builds only what its test run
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
  [ -f "$dir/build.ninja" ] || cmake --preset "$preset" >/dev/null
  if [ "$preset" = tsan ]; then
    # The list of tests comes from the configured tree: regenerate it first if a CMakeLists.txt
    # changed since (after a pull that adds a test, say).
    cmake --build --preset "$preset" --target build.ninja >/dev/null
    mapfile -t targets < <(ctest --test-dir "$dir" -N -L threads | sed -n 's/^ *Test *#[0-9]*: //p')
    [ ${#targets[@]} -gt 0 ] || { echo "build.sh: no tests labelled threads in $dir" >&2; exit 1; }
    cmake --build --preset "$preset" --target quillexcore qxhost "${targets[@]}"
  else
    cmake --build --preset "$preset"
  fi
done
