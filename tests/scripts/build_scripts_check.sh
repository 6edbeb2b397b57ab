#!/usr/bin/env bash
# Runs scripts/test.sh and scripts/demo.sh, copied from the source tree given, on a throwaway
# project with the same presets and target names (the library, qxhost, a test labelled threads
# and two that are not), and checks that what they run is what the sources say now, also after
# a build folder lost its cache, and that an unknown preset is answered with CMake's own report.
#   build_scripts_check.sh SOURCE_DIR
set -euo pipefail
src=$1
command -v socat >/dev/null || { echo "socat is not installed"; exit 77; }
top=$(mktemp -d "${TMPDIR:-/tmp}/qx_scripts_check.XXXXXX")
trap 'rm -rf "$top"' EXIT
mkdir -p "$top/scripts" "$top/tools/qxhost"
cp "$src/scripts/build.sh" "$src/scripts/test.sh" "$src/scripts/demo.sh" "$top/scripts/"
cd "$top"
fail() { echo "FAIL: $*"; exit 1; }

cat > CMakePresets.json <<'EOF'
{
  "version": 6,
  "configurePresets": [
    { "name": "base", "hidden": true, "generator": "Ninja",
      "binaryDir": "${sourceDir}/build/${presetName}" },
    { "name": "release", "inherits": "base" },
    { "name": "tsan", "inherits": "base" }
  ],
  "buildPresets": [
    { "name": "release", "configurePreset": "release" },
    { "name": "tsan", "configurePreset": "tsan" }
  ],
  "testPresets": [
    { "name": "base", "hidden": true, "output": { "outputOnFailure": true },
      "execution": { "noTestsAction": "error" } },
    { "name": "release", "inherits": "base", "configurePreset": "release" },
    { "name": "tsan", "inherits": "base", "configurePreset": "tsan",
      "filter": { "include": { "label": "threads" } } }
  ]
}
EOF
cat > CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(scratch C)
enable_testing()
add_library(quillexcore SHARED lib.c)
add_subdirectory(tools/qxhost)
foreach(t says threaded unthreaded)
  add_executable(${t} says.c)
  add_test(NAME ${t} COMMAND ${t})
endforeach()
set_tests_properties(says unthreaded PROPERTIES LABELS unit)
set_tests_properties(threaded PROPERTIES LABELS threads)
EOF
echo 'int scratch_lib(void) { return 0; }' > lib.c
# Each test passes only when it was built from the version the check expects now.
cat > says.c <<'EOF'
#include <stdlib.h>
#include "version.h"
int main(void) {
    const char *want = getenv("SCRATCH_WANT");
    return want != NULL && atoi(want) == VERSION ? 0 : 1;
}
EOF
echo 'add_executable(qxhost qxhost.c)' > tools/qxhost/CMakeLists.txt
# The stand-in for qxhost writes the version it was built from where --text points.
cat > tools/qxhost/qxhost.c <<'EOF'
#include <stdio.h>
#include <string.h>
#include "../../version.h"
int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--text") == 0) {
            FILE *f = fopen(argv[i + 1], "w");
            if (f == NULL)
                return 1;
            fprintf(f, "version %d\n", VERSION);
            return fclose(f) == 0 ? 0 : 1;
        }
    return 1;
}
EOF
version() { echo "#define VERSION $1" > version.h; }
export CFLAGS="-I$top"

# A folder left half-made (made, never configured) is configured and built.
version 1
mkdir -p build/release
SCRATCH_WANT=1 scripts/test.sh >test1.log 2>&1 || { cat test1.log; fail "test.sh on a half-made folder"; }

# An edit in an existing, built folder is built before the tests run: they expect version 2.
version 2
SCRATCH_WANT=2 scripts/test.sh >test2.log 2>&1 || { cat test2.log; fail "test.sh ran a stale build"; }

# A folder whose cache was removed (the usual way to reset a configuration) still holds a
# build.ninja; it is configured again, and an edit since is built: the tests expect version 3.
rm build/release/CMakeCache.txt
[ -f build/release/build.ninja ] || fail "the release folder has no build.ninja to begin with"
version 3
SCRATCH_WANT=3 scripts/test.sh >test2b.log 2>&1 || { cat test2b.log; fail "test.sh on a folder without its cache"; }
[ -f build/release/CMakeCache.txt ] || fail "test.sh did not configure the folder without a cache"

# An unknown preset fails with CMake's own report, the presets there are included.
if scripts/build.sh no-such-preset >unknown.log 2>&1; then
  cat unknown.log; fail "build.sh took an unknown preset"
fi
for said in 'No such preset' 'Available configure presets' '"release"' '"tsan"'; do
  grep -qF "$said" unknown.log || { cat unknown.log; fail "build.sh hid CMake's report: no $said"; }
done

# The tsan preset builds only the tests it runs, and the library and qxhost.
SCRATCH_WANT=3 scripts/test.sh tsan >test3.log 2>&1 || { cat test3.log; fail "test.sh tsan"; }
for built in threaded libquillexcore.so tools/qxhost/qxhost; do
  [ -e "build/tsan/$built" ] || fail "test.sh tsan did not build $built"
done
for unbuilt in says unthreaded; do
  [ ! -e "build/tsan/$unbuilt" ] || fail "test.sh tsan built $unbuilt, which its run does not take"
done

# demo.sh configures a QX_BUILD_DIR that has no build.ninja, rebuilds qxhost after an edit, and
# configures the folder again once its cache is removed.
printf 'ART\r\n' > art.ans
export TMPDIR=$top
for v in 4 5 6; do
  version $v
  [ $v != 6 ] || rm "$top/demo-build/CMakeCache.txt"
  QX_BUILD_DIR=$top/demo-build scripts/demo.sh art.ans --text "$top/screen.txt" >demo.log 2>&1 ||
    { cat demo.log; fail "demo.sh (version $v)"; }
  [ "$(cat screen.txt)" = "version $v" ] || fail "demo.sh ran qxhost built from $(cat screen.txt), not version $v"
done
echo "test.sh and demo.sh build what they run"
