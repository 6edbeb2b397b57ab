#!/usr/bin/env bash
# Unpacks V8 10.2 (Debian's libnode108 and libnode-dev) into third_party/v8/ for quarnhost.
# The packages are unpacked, not installed: libnode108 cannot be installed beside a newer nodejs
# package, and quarnhost only needs the library and the headers. Idempotent.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dest=${V8_DIR:-$top/third_party/v8}
lib=$dest/usr/lib/x86_64-linux-gnu/libnode.so.108
if [ -f "$lib" ] && [ -f "$dest/usr/include/node/v8.h" ]; then
  exit 0
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
# apt fetches as the _apt user when it can; a folder it may write avoids the "unsandboxed" warning.
chown _apt "$debs" 2>/dev/null || chmod 0777 "$debs"
(cd "$debs" && apt-get download libnode108 libnode-dev) || {
  "${sudo_cmd[@]}" apt-get update -qq
  (cd "$debs" && apt-get download libnode108 libnode-dev)
}
mkdir -p "$dest"
for f in "$debs"/*.deb; do dpkg-deb -x "$f" "$dest"; done
[ -f "$lib" ] || { echo "v8.sh: $lib missing after unpacking" >&2; exit 1; }
echo "v8.sh: V8 unpacked into $dest"
