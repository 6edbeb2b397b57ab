#!/usr/bin/env bash
# A host built against an installed copy with nothing but `pkg-config --cflags --libs quillexcore`:
# the copy is installed once into a fresh prefix and once through DESTDIR, never where the build
# was configured to go, and each time the host compiles, loads the installed library and runs.
# usage: pkgconfig_check.sh <build dir> [extra host flags, e.g. the build's -fsanitize]
set -euo pipefail
build=$1
hostflags=${2:-}
command -v pkg-config >/dev/null || { echo "pkg-config is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/host.c" <<'C'
#include <quillexcore/quillex.h>
#include <stdio.h>
int main(void) {
    if (quillex_init() != 1) {
        puts("init failed");
        return 1;
    }
    int w = quillex_get_screen_width(), h = quillex_get_screen_height();
    quillex_destroy();
    printf("screen %dx%d\n", w, h);
    return w == 80 && h == 25 ? 0 : 1;
}
C

check() { # <label> <pkgconfig dir>
  local label=$1 pcdir=$2 flags libdir
  [ -f "$pcdir/quillexcore.pc" ] || { echo "$label: no quillexcore.pc in $pcdir"; exit 1; }
  flags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs quillexcore)
  libdir=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$pcdir" pkg-config --variable=libdir quillexcore)
  case "$libdir" in
    "$work"/*) ;;
    *) echo "$label: libdir '$libdir' is outside the install"; exit 1 ;;
  esac
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Werror $hostflags -o "$work/host-$label" "$work/host.c" $flags
  out=$(env -u LD_LIBRARY_PATH LD_LIBRARY_PATH="$libdir" "$work/host-$label")
  echo "$label: $out (flags: $flags)"
  [ "$out" = "screen 80x25" ] || { echo "$label: unexpected output"; exit 1; }
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check prefix "$(dirname "$(find "$work/prefix" -name quillexcore.pc | head -n 1)")"

configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$work/dest" cmake --install "$build" >/dev/null
check destdir "$(dirname "$(find "$work/dest$configured" -name quillexcore.pc | head -n 1)")"
