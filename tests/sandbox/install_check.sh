#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed quarnhost there: it must
# find V8 beside itself through its run path, with the build tree's copy out of reach.
# usage: install_check.sh <build dir> <test module>
set -euo pipefail
build=$1 module=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin
[ -x "$bin/quarnhost" ] || { echo "quarnhost not installed in bin/"; exit 1; }
[ -f "$bin/libnode.so.108" ] || { echo "libnode.so.108 not installed beside quarnhost"; exit 1; }
readelf -d "$bin/quarnhost" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || { echo "run path is not \$ORIGIN"; exit 1; }
found=$(env -u LD_LIBRARY_PATH ldd "$bin/quarnhost" | awk '/libnode.so.108/ {print $3}')
[ "$found" = "$bin/libnode.so.108" ] || { echo "libnode resolved to '$found'"; exit 1; }
frame=$prefix/frame
head -c 64 /dev/zero > "$frame"
printf '\x08\x00\x00\x00\x08\x00\x00\x00' | dd of="$frame" bs=1 seek=28 conv=notrunc status=none
truncate -s $((64 + 8 * 8 * 4)) "$frame"
out=$(: | env -u LD_LIBRARY_PATH "$bin/quarnhost" -frame "$frame" -module "$module" | od -An -c | tr -s ' ')
case "$out" in
  *H*) ;;
  *) echo "the installed quarnhost did not run the module: $out"; exit 1 ;;
esac
[ "$(head -c 4 "$frame")" = VAFB ] || { echo "frame file not written"; exit 1; }
echo "installed quarnhost runs with V8 from $bin"
